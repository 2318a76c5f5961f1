// Shell command runner: runs one command line through the system shell and
// returns what it wrote to its standard output.
#pragma once

#include <string>

// Runs `command` (its text up to the first NUL) through /bin/sh with popen and
// returns the command's whole standard output. The shell reads the text as it
// is: keep outside text out of it, or check it first. Standard error and the
// exit status are not looked at. The output is taken in chunks that end after a
// newline or 199 bytes, and a NUL byte drops the rest of its chunk. Blocks until
// the command has closed its output and ended; a signal that interrupts a read
// loses nothing. The pipe is close-on-exec, so programs that other threads
// start meanwhile inherit no end of it. Safe to call from several threads at
// once.
//
// Throws the std::string "[ERROR] Cant pipe stream in execute command " when
// the command cannot be started (no pipe, no child process).
std::string exec(std::string command);
