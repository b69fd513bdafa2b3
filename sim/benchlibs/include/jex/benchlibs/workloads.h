/* The nine processor benchmark workloads the host system check runs. Each
   takes the usual (argc, argv) with "-iN" for N iterations and reports
   through `print`: a line with ":iterations=" and one with ":time(secs)=",
   or an exit request (exit_request != 0) with its code. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*cm_print_fn)(int exit_request, int code, const char* text);

int cjpeg_rose7_main(int argc, char** argv, cm_print_fn print);
int core_main(int argc, char** argv, cm_print_fn print);
int linear_alg_main(int argc, char** argv, cm_print_fn print);
int loops_main(int argc, char** argv, cm_print_fn print);
int nnet_test_main(int argc, char** argv, cm_print_fn print);
int parser_main(int argc, char** argv, cm_print_fn print);
int radix2_main(int argc, char** argv, cm_print_fn print);
int shatest_main(int argc, char** argv, cm_print_fn print);
int ziptest_main(int argc, char** argv, cm_print_fn print);

#ifdef __cplusplus
}
#endif
