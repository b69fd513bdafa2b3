// The processor benchmark: nine workloads, each rated against its reference,
// combined into one score.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "SystemCheck.h"
#include "SystemCheckLog.h"
#include "jex/benchlibs/workloads.h"

namespace WqdUtilityLib {

namespace {

using Entry = int (*)(int, char**, cm_print_fn);

struct Workload {
  Entry entry;
  double reference;
};

// coreMark takes the ninth root of the product of all ratios, so adding or removing a row means
// changing that exponent as well.
const Workload kWorkloads[] = {
    {cjpeg_rose7_main, 40.3438}, {core_main, 0.2855},       {linear_alg_main, 38.5624},
    {loops_main, 0.87959},       {nnet_test_main, 1.45853}, {parser_main, 4.81116},
    {radix2_main, 99.6587},      {shatest_main, 48.5201},   {ziptest_main, 21.3618},
};

// What the running workload reported.
bool bItrs = false;
bool bSecs = false;
unsigned iterations = 0;
double seconds = 0;

// A workload's exit request, carried out of it as an exception.
struct ExitRequest {
  int code;
};

void printCallback(int exitRequest, int code, const char* text) {
  // Unwinds the workload back to coreMark, which logs the code and gives up the benchmark instead
  // of letting the process end.
  if (exitRequest != 0) throw ExitRequest{code};
  if (text == nullptr) return;
  SC_LOG(LEVEL_D, L"%hs", text);
  // Both markers are 12 characters long, so p + 12 is where the number starts: ":iterations=25"
  // yields 25.
  if (const char* p = std::strstr(text, ":iterations=")) {
    if (std::sscanf(p + 12, "%u", &iterations) == 1) bItrs = true;
  }
  if (const char* p = std::strstr(text, ":time(secs)=")) {
    if (std::sscanf(p + 12, "%lg", &seconds) == 1) bSecs = true;
  }
}

}  // namespace

bool SystemCheck::judgeScore(double score, bool& r2, bool& r3) {
  // The bounds are inclusive and nested: 3500 sets all three results, 7000 sets r2 and r3, 9000
  // sets r3 alone.
  r2 = score <= 7000;
  r3 = score <= 9000;
  const bool ng = score <= 3500;
  SC_LOG(LEVEL_I, L"bNG=%d, bGen2Result=%d, bGen3Result=%d", ng, r2, r3);
  return ng;
}

bool SystemCheck::coreMark(bool& r2, bool& r3) {
  SC_LOG(LEVEL_I, L"start coreMark");
  r2 = r3 = false;
  try {
    double product = 1;
    int index = 0;
    for (const Workload& w : kWorkloads) {
      // Cleared for each workload, so one that reports nothing cannot be rated with the numbers
      // left by the one before.
      bItrs = bSecs = false;
      char empty[] = "", c[] = "-c4", wk[] = "-w4", it[] = "-i25", v[] = "-v0";
      char* argv[] = {empty, c, wk, it, v, nullptr};
      w.entry(5, argv, printCallback);
      if (!bItrs || !bSecs) {
        SC_LOG(LEVEL_I, L"cannot get data");
        throw std::runtime_error("cannot get data");
      }
      SC_LOG(LEVEL_D, L"time(secs)=%8g", seconds);
      // Keeps the division finite: 25 iterations in a reported 0 seconds count as 2500 per second.
      if (seconds == 0) seconds = 0.01;
      const double rate = iterations / seconds;
      SC_LOG(LEVEL_D, L"iterations=%8d time(secs)=%8g workloads/sec=%8g", static_cast<int>(iterations), seconds, rate);
      const double ratio = rate / w.reference;
      SC_LOG(LEVEL_D, L"%d: workloads/sec=%8g, ref=%8g, div by ref=%8g", index++, rate, w.reference, ratio);
      product *= ratio;
    }
    SC_LOG(LEVEL_I, L"result=%g", product);
    // The geometric mean of the ratios, scaled so that the reference machine scores 1000. Twice
    // the reference in every workload gives a product of 512 and a score of 2000.
    const double score = 1000 * std::pow(product, 1.0 / 9);
    SC_LOG(LEVEL_I, L"score=%g", score);
    return judgeScore(score, r2, r3);
  } catch (const ExitRequest& e) {
    SC_LOG(LEVEL_I, L"exit(%d)", e.code);
  } catch (...) {
    SC_LOG(LEVEL_I, L"unknown exception");
  }
  // A run that stopped early gives no verdict; the caller sees the same three false values as for
  // a score above 9000.
  r2 = r3 = false;
  return false;
}

}  // namespace WqdUtilityLib
