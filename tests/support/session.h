// Sessions of the test programs, without the test framework, so that the
// fuzz targets name and remove their sessions as the suite does.
//
// Every session word of one run starts with "kt<pid>" (the pid of the
// run's first process) and is "kt<pid>_<n>"; objects of such a word that
// a run leaves are found by that prefix.
#ifndef KT48_TEST_SESSION_H
#define KT48_TEST_SESSION_H

#include <string>
#include <vector>

namespace kt48test {

// "kt<pid>", fixed by the first call: call it before forking.
const std::string &RunPrefix();
// The next word of this run: "kt<pid>_<n>".
std::string NewSessionWord();
// Makes word the process's session (KT48_SESSION), without inherited log settings.
void EnterSession(const std::string &word);
// Removes what the session's start-up clean-up removes and the objects that
// last until reboot by design, then anything else of the session, which it
// returns: a leak of whoever ran in it. Leaves the session.
std::vector<std::string> LeaveSession(const std::string &word);
// The regions (/dev/shm) and listing directories (/tmp/SHM.<word>) of the
// sessions named word or word_<n>.
std::vector<std::string> ObjectsOf(const std::string &word);
// A file, or a directory of files.
void RemovePath(const std::string &path);

}  // namespace kt48test

#endif
