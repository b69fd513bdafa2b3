// The start-up handshake between the starting process and the process that
// serves the mount: a private System V semaphore that the server lowers when
// the attempt has ended, and a report pipe that carries the outcome of a
// failed mount back to the starting process, whose standard error is still
// the caller's.
#pragma once

#include <string>

int seminit();
int JEXSemop(int semid, int semnum, int delta);
int semremove(int semid);

namespace jexmount {

// Creates the report pipe (close-on-exec); false on failure.
bool report_open();
// Starting process: keeps only the read end.
void report_keep_reader();
// Serving process: keeps only the write end.
void report_keep_writer();
// Serving process: the mount is up; closes the write end.
void report_mounted();
// Serving process: the mount failed for `reason`; closes the write end.
void report_failed(const std::string& reason);

// Starting process: waits until the semaphore is 0 or every process holding
// the write end has gone without lowering it. Returns the exit status of the
// starting process (0, or 1 with the reason written to standard error).
int parent_wait(int semid);

}  // namespace jexmount
