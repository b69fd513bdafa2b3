// The start-up handshake between the starting process and the process that
// serves the mount: a private System V semaphore that the server lowers when
// the attempt has ended, and a report pipe that carries the outcome (the exit
// status and a text) back to the starting process, whose standard error is
// still the caller's and whose exit status is what mount(8) and the tools see.
#pragma once

#include <string>

int seminit();
int JEXSemop(int semid, int semnum, int delta);
int semremove(int semid);

namespace jexmount {

// Exit statuses of the starting process, as mount(8) reads a helper's.
constexpr int kExitUsage = 1;
constexpr int kExitMountFailure = 32;

// Creates the report pipe (close-on-exec); false on failure.
bool report_open();
// Starting process: keeps only the read end.
void report_keep_reader();
// Serving process: keeps only the write end.
void report_keep_writer();
// Serving process: the mount is up; `notice` (a read-only mount's reason,
// say) goes to the caller's standard error as it is. Closes the write end.
void report_mounted(const std::string& notice = "");
// Serving process: the mount failed for `reason`, which the starting process
// prints after "ERROR : Mounting the volume failed. "; the write end stays
// open until the process ends.
void report_failed(const std::string& reason, int status = kExitMountFailure);
// Serving process: the attempt ended with `status`; the cause is already on
// standard error. As report_failed for a status other than 0.
void report_exit(int status);

// Starting process: waits until the semaphore is 0 or every process holding
// the write end has gone without lowering it. Returns the exit status of the
// starting process: 0 when the volume is mounted, else the server's status
// (kExitMountFailure when the server ended without telling one); a reason
// the server sent is written to standard error. After a failure it returns
// once the server has ended (bounded), so that the caller's next mount of
// the device does not find the failed one still running.
int parent_wait(int semid);

}  // namespace jexmount
