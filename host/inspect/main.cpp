// kt48-inspect: a look at a running system's shared tables from outside,
// as an ordinary user, without initialising the library and without
// taking any of its locks; and the removal of what a system whose
// processes all ended left behind.

#include "snapshot.h"

#include "kt48api/shm.h"
#include "kt48host.h"
#include "qnx_ext.h"

#include <getopt.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

using namespace inspect;

namespace {

// A command-line tool that reads the shared tables of one session into a Snapshot through
// ReadSession and prints them as aligned text tables or as one JSON object, lists every session
// found on the machine, removes a session's shared objects once no process of it lives, or redraws
// the tables every second in a terminal. main parses the options, selects the session by setting
// or removing the session environment variable before any command runs, and then dispatches on the
// command word. The only state shared between commands is that variable and the g_stop flag, which
// SIGINT and SIGTERM set and which only watch polls.
enum Exit { kOk = 0, kFailed = 1, kUsage = 2, kUnreadable = 3, kRefused = 4 };

// Set only by onStop, and read by the watch loop between frames and between sleeps; volatile
// sig_atomic_t keeps the handler's write visible to that loop.
volatile sig_atomic_t g_stop = 0;
void onStop(int) { g_stop = 1; }

void usage(FILE *to) {
    std::fputs("usage: kt48-inspect [--session WORD] [--json] COMMAND\n"
               "Looks at the shared tables of a system (the session KT48_SESSION names, or --session;\n"
               "\"-\" is the system without a session), reading them without their locks.\n"
               "  sessions             the sessions on this machine, their processes and objects\n"
               "  show [FAMILY]        every family, or one of: regions mutexes semaphores events\n"
               "                       shared-data threads queues nodes timers\n"
               "  watch [FAMILY]       show, refreshed every second in a terminal, until SIGINT or SIGTERM\n"
               "  clean [--force]      remove the session's objects once none of its processes lives\n"
               "Exit: 0 done; 1 a removal failed; 2 bad arguments; 3 the session cannot be read\n"
               "(none, refused word, other layout, damaged table); 4 clean refused, a process lives.\n",
               to);
}

struct FamilyName {
    const char *name;
    unsigned family;
};
// Maps a FAMILY word to a single family bit; main compares the word with each name, and a word
// matching none leaves families at 0, which is then refused as bad usage.
constexpr FamilyName kFamilies[] = {{"regions", kRegions},       {"mutexes", kMutexes}, {"semaphores", kSemaphores},
                                    {"events", kEvents},         {"shared-data", kSharedData},
                                    {"threads", kThreads},       {"queues", kQueues},   {"nodes", kNodes},
                                    {"timers", kTimers}};

// An empty session word is the system without a session, printed as "-", the same word --session
// takes to select it.
std::string shownSession(const std::string &s) { return s.empty() ? "-" : s; }

// ---- JSON: strings escaped as RFC 8259 asks, the rest numbers and words.

std::string quote(const std::string &s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

const char *boolean(bool b) { return b ? "true" : "false"; }

std::string jsonProcess(const Process &p) {
    return "{\"pid\":" + std::to_string(p.pid) + ",\"alive\":" + boolean(p.alive) + "}";
}

std::string jsonProcesses(const std::vector<Process> &ps) {
    std::string out = "[";
    for (size_t i = 0; i < ps.size(); ++i) out += (i ? "," : "") + jsonProcess(ps[i]);
    return out + "]";
}

std::string jsonHolder(const Holder &h) {
    // A thread of 0 means nobody holds the object, so JSON gets null rather than an object of
    // zeros.
    if (h.thread == 0) return "null";
    return "{\"thread\":" + std::to_string(h.thread) + ",\"pid\":" + std::to_string(h.pid) +
           ",\"alive\":" + boolean(h.alive) + "}";
}

// Joins one() of each row with commas, putting no comma before the first; an empty vector gives
// "[]".
template <typename T, typename F>
std::string jsonArray(const std::vector<T> &rows, F one) {
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + one(rows[i]);
    return out + "]";
}

std::string toJson(const Snapshot &s, unsigned families) {
    // "locked" is written as false in every case, because the tables are read without taking their
    // locks.
    std::string out = "{\"session\":" + quote(s.session) + ",\"locked\":false,\"layout\":" + quote(s.layout);
    // Each family's key appears only when its bit is in families, so `show mutexes` yields
    // session, locked, layout, mutexes and notes alone.
    if (families & kRegions)
        out += ",\"regions\":" + jsonArray(s.regions, [](const Region &r) {
            return "{\"name\":" + quote(r.name) + ",\"size\":" + std::to_string(r.size) +
                   ",\"family\":" + quote(r.family) + ",\"present\":" + boolean(r.present) + "}";
        });
    if (families & kMutexes)
        out += ",\"mutexes\":" + jsonArray(s.mutexes, [](const Mutex &m) {
            return "{\"name\":" + quote(m.name) + ",\"handle\":" + quote(m.region) +
                   ",\"opens\":" + std::to_string(m.opens) + ",\"openers\":" + jsonProcesses(m.openers) +
                   ",\"holder\":" + jsonHolder(m.holder) + "}";
        });
    if (families & kSemaphores)
        out += ",\"semaphores\":" + jsonArray(s.semaphores, [](const Semaphore &m) {
            return "{\"name\":" + quote(m.name) + ",\"handle\":" + std::to_string(m.index) +
                   ",\"opens\":" + std::to_string(m.opens) + ",\"openers\":" + jsonProcesses(m.openers) +
                   ",\"holder\":" + jsonHolder(m.holder) + "}";
        });
    if (families & kEvents)
        out += ",\"events\":" + jsonArray(s.events, [](const Event &e) {
            return "{\"name\":" + quote(e.name) + ",\"handle\":" + std::to_string(e.index) +
                   ",\"value\":" + std::to_string(e.value) + ",\"mode\":" +
                   quote(e.manualReset ? "manual" : "auto") + ",\"processes\":" + std::to_string(e.processes) +
                   ",\"waiters\":" + jsonArray(e.waiters, [](const Waiter &w) {
                       return "{\"slot\":" + std::to_string(w.slot) + ",\"process\":" + jsonProcess(w.process) +
                              ",\"thread\":" + std::to_string(w.thread) + ",\"kind\":" + quote(w.kind) +
                              ",\"pattern\":" + std::to_string(w.pattern) + ",\"low\":" + std::to_string(w.low) +
                              ",\"high\":" + std::to_string(w.high) + ",\"waiting\":" + boolean(w.waiting) +
                              ",\"deadline_ms\":" + (w.leftMs < 0 ? "null" : std::to_string(w.leftMs)) + "}";
                   }) + "}";
        });
    if (families & kSharedData) {
        // Shared-data blocks have no list of their own: they are the regions whose family is
        // "shared-data", copied out of s.regions.
        std::vector<Region> blocks;
        for (const Region &r : s.regions)
            if (r.family == "shared-data") blocks.push_back(r);
        out += ",\"shared_data\":" + jsonArray(blocks, [](const Region &r) {
            return "{\"name\":" + quote(r.name) + ",\"size\":" + std::to_string(r.size) + "}";
        });
    }
    if (families & kThreads)
        out += ",\"threads\":" + jsonArray(s.threads, [](const Thread &t) {
            return "{\"pno\":" + std::to_string(t.pno) + ",\"task\":" + quote(t.task) +
                   ",\"process\":" + jsonProcess(t.process) + ",\"thread\":" + std::to_string(t.thread) +
                   ",\"priority\":" + std::to_string(t.priority) + "}";
        });
    if (families & kQueues)
        out += ",\"queues\":" + jsonArray(s.queues, [](const Queue &q) {
            return "{\"name\":" + quote(q.name) + ",\"messages\":" + std::to_string(q.messages) +
                   ",\"capacity\":" + std::to_string(q.capacity) + "}";
        });
    if (families & kNodes)
        out += ",\"nodes\":" + jsonArray(s.nodes, [](const Node &n) {
            return "{\"pno\":" + std::to_string(n.pno) + ",\"process\":" + jsonProcess(n.process) +
                   ",\"depth\":" + std::to_string(n.depth) + ",\"queues\":" + std::to_string(n.queues) +
                   ",\"closed\":" + boolean(n.closed) + "}";
        });
    if (families & kTimers)
        out += ",\"timer_server\":" + quote(s.timerServer) + ",\"timers\":" + jsonArray(s.timers, [](const Timer &t) {
                   return "{\"pno\":" + std::to_string(t.pno) + ",\"id\":" + std::to_string(t.id) +
                          ",\"kind\":" + quote(t.kind) + ",\"period_ms\":" + std::to_string(t.periodMs) +
                          ",\"next_ms\":" + std::to_string(t.nextMs) + ",\"count\":" + std::to_string(t.count) +
                          "}";
               });
    // Notes are added whatever families holds, each one escaped by passing quote itself as the
    // per-row function.
    out += ",\"notes\":" + jsonArray(s.notes, quote) + "}";
    return out;
}

// ---- Text: one aligned table per family.

std::string process(const Process &p) {
    // A pid of 0 stands for no process and is printed as "-".
    return p.pid == 0 ? "-" : std::to_string(p.pid) + (p.alive ? " alive" : " dead");
}

std::string holder(const Holder &h) {
    if (h.thread == 0) return "-";
    // A holding thread whose pid is 0 has no known process and is reported as dead.
    if (h.pid == 0) return "thread " + std::to_string(h.thread) + " dead";
    return std::to_string(h.pid) + "/" + std::to_string(h.thread) + (h.alive ? " alive" : " dead");
}

std::string openers(const std::vector<Process> &ps) {
    std::string out;
    // Dead openers keep their pid, marked "(dead)"; an empty list prints as "-".
    for (const Process &p : ps) out += (out.empty() ? "" : ",") + std::to_string(p.pid) + (p.alive ? "" : "(dead)");
    return out.empty() ? "-" : out;
}

std::string numberHex(uint32_t v) {
    char t[16];
    // "0x" plus eight digits plus the NUL is 11 bytes, which fits in 16.
    std::snprintf(t, sizeof t, "0x%08x", v);
    return t;
}

std::string condition(const Waiter &w) {
    // A range waiter prints its bounds as [low, high]; every other kind prints its pattern in hex.
    if (w.kind == "range") return "[" + std::to_string(w.low) + ", " + std::to_string(w.high) + "]";
    return numberHex(w.pattern);
}

std::string toText(const Snapshot &s, unsigned families) {
    std::string out;
    char line[512];
    // Every row is formatted through the one 512-byte buffer, so snprintf cuts any row longer than
    // 511 characters.
    auto add = [&](const char *format, auto... values) {
        std::snprintf(line, sizeof line, format, values...);
        out += line;
    };
    add("session %s (read without the lock), layout %s\n", shownSession(s.session).c_str(),
        s.layout.empty() ? "not recorded" : s.layout.c_str());
    if (families & kRegions) {
        add("\nREGIONS %zu\n  %-40s %10s  %-11s %s\n", s.regions.size(), "NAME", "SIZE", "FAMILY", "PRESENT");
        for (const Region &r : s.regions)
            add("  %-40s %10" PRIu64 "  %-11s %s\n", r.name.c_str(), r.size, r.family.c_str(), r.present ? "yes" : "no");
    }
    if (families & kMutexes) {
        add("\nMUTEXES %zu\n  %-28s %-32s %5s  %-22s %s\n", s.mutexes.size(), "NAME", "HANDLE", "OPENS",
            "HOLDER PID/THREAD", "OPENERS");
        for (const Mutex &m : s.mutexes)
            add("  %-28s %-32s %5u  %-22s %s\n", m.name.c_str(), m.region.c_str(), m.opens, holder(m.holder).c_str(),
                openers(m.openers).c_str());
    }
    if (families & kSemaphores) {
        add("\nSEMAPHORES %zu\n  %-32s %6s %5s  %-22s %s\n", s.semaphores.size(), "NAME", "HANDLE", "OPENS",
            "HOLDER PID/THREAD", "OPENERS");
        for (const Semaphore &m : s.semaphores)
            add("  %-32s %6u %5u  %-22s %s\n", m.name.c_str(), m.index, m.opens, holder(m.holder).c_str(),
                openers(m.openers).c_str());
    }
    if (families & kEvents) {
        add("\nEVENTS %zu\n  %-32s %6s %11s %-6s %5s\n", s.events.size(), "NAME", "HANDLE", "VALUE", "MODE", "PROCS");
        for (const Event &e : s.events) {
            add("  %-32s %6u %11d %-6s %5d\n", e.name.c_str(), e.index, e.value, e.manualReset ? "manual" : "auto",
                e.processes);
            for (const Waiter &w : e.waiters)
                add("    waiter slot %-2u process %-14s thread %-8d %-9s %-24s %-7s %s\n", w.slot,
                    process(w.process).c_str(), w.thread, w.kind.c_str(), condition(w).c_str(),
                    w.waiting ? "waiting" : "woken", w.leftMs < 0 ? "no deadline" : (std::to_string(w.leftMs) + " ms left").c_str());
        }
    }
    // Like the JSON output, this table is filtered from s.regions, so it prints no count of its
    // own.
    if (families & kSharedData) {
        out += "\nSHARED-DATA\n";
        add("  %-40s %10s\n", "NAME", "SIZE");
        for (const Region &r : s.regions)
            if (r.family == "shared-data") add("  %-40s %10" PRIu64 "\n", r.name.c_str(), r.size);
    }
    if (families & kThreads) {
        add("\nTHREADS %zu\n  %-6s %-16s %-14s %-18s %s\n", s.threads.size(), "PNO", "TASK", "PROCESS", "THREAD",
            "PRIORITY");
        for (const Thread &t : s.threads)
            add("  0x%04x %-16s %-14s 0x%-16" PRIx64 " %u\n", t.pno, t.task.c_str(), process(t.process).c_str(),
                t.thread, t.priority);
    }
    if (families & kQueues) {
        add("\nQUEUES %zu\n  %-40s %8s %8s\n", s.queues.size(), "NAME", "MESSAGES", "CAPACITY");
        for (const Queue &q : s.queues) add("  %-40s %8ld %8ld\n", q.name.c_str(), q.messages, q.capacity);
    }
    if (families & kNodes) {
        add("\nNODES %zu\n  %-6s %-14s %6s %6s %s\n", s.nodes.size(), "PNO", "PROCESS", "DEPTH", "QUEUES", "STATE");
        for (const Node &n : s.nodes)
            add("  0x%04x %-14s %6" PRIu64 " %6u %s\n", n.pno, process(n.process).c_str(), n.depth, n.queues,
                n.closed ? "withdrawn" : "open");
    }
    if (families & kTimers) {
        add("\nTIMERS (timer server %s)", s.timerServer.c_str());
        // The count of running timers is printed only while the timer server reports "running".
        if (s.timerServer == "running") add(" %u running", s.timersRunning);
        add("\n  %-6s %10s %-8s %10s %10s %8s\n", "PNO", "ID", "KIND", "PERIOD-MS", "NEXT-MS", "COUNT");
        for (const Timer &t : s.timers)
            add("  0x%04x %10u %-8s %10" PRId64 " %10" PRId64 " %8u\n", t.pno, t.id, t.kind.c_str(), t.periodMs,
                t.nextMs, t.count);
    }
    for (const std::string &n : s.notes) add("note: %s\n", n.c_str());
    return out;
}

// ---- Commands.

bool selectSession(const std::string &word) {
    // "-" removes the variable (the system without a session); any other word overwrites it. False
    // when the environment cannot be changed.
    if (word == "-") return unsetenv(KT48HOST_SESSION_VARIABLE) == 0;
    return setenv(KT48HOST_SESSION_VARIABLE, word.c_str(), 1) == 0;
}

int refuse(const std::string &session, const std::string &error) {
    std::fprintf(stderr, "kt48-inspect: session %s: %s\n", shownSession(session).c_str(), error.c_str());
    // Each read failure maps to exit code 3, with the session shown as "-" when its word is empty.
    return kUnreadable;
}

int show(unsigned families, bool json) {
    Snapshot s;
    std::string error;
    // On failure nothing goes to stdout; the error goes to stderr with the session's word.
    if (!ReadSession(families, s, error)) return refuse(s.session, error);
    const std::string text = json ? toJson(s, families) + "\n" : toText(s, families);
    std::fputs(text.c_str(), stdout);
    return kOk;
}

int sessions(bool json) {
    std::string out = json ? "[" : "";
    if (!json) out += "SESSION                   OBJECTS  PROCESSES\n";
    bool first = true;
    // Each session found is selected through the environment in turn and then read, which leaves
    // the last one selected; a word that cannot be selected gets no row.
    for (const std::string &word : FindSessions()) {
        if (!selectSession(word.empty() ? "-" : word)) continue;
        Snapshot s;
        std::string error;
        // Timers and queues are not read here, since only objects and processes are listed.
        const bool read = ReadSession(kAllFamilies & ~kTimers & ~kQueues, s, error);
        // Processes and objects are counted even when the read failed, from whatever s holds; the
        // text row then shows the error in parentheses in place of the processes.
        const std::vector<Process> ps = ProcessesOf(s);
        const size_t objects = SessionObjects().size();
        if (json) {
            out += std::string(first ? "" : ",") + "{\"session\":" + quote(word) + ",\"objects\":" +
                   std::to_string(objects) + ",\"processes\":" + jsonProcesses(ps) +
                   ",\"error\":" + (read ? "null" : quote(error)) + "}";
        } else {
            std::string procs;
            for (const Process &p : ps) procs += (procs.empty() ? "" : " ") + process(p);
            if (!read) procs = "(" + error + ")";
            char line[160];
            // A session word longer than the 160-byte line allows is cut.
            std::snprintf(line, sizeof line, "%-24s %8zu  ", shownSession(word).c_str(), objects);
            out += line + (procs.empty() ? std::string("-") : procs) + "\n";
        }
        first = false;
    }
    if (json) out += "]\n";
    std::fputs(out.c_str(), stdout);
    return kOk;
}

int clean(bool force) {
    Snapshot s;
    std::string error;
    // Timers are not read for cleaning; every other family is, so that every process the snapshot
    // can name is checked.
    if (!ReadSession(kAllFamilies & ~kTimers, s, error)) {
        // Unreadable tables cannot tell who lives: only --force removes them.
        if (error == "no such session" || !force) return refuse(s.session, error + "; not cleaned (--force to remove anyway)");
    }
    std::string alive;
    for (const Process &p : ProcessesOf(s))
        if (p.alive) alive += " " + std::to_string(p.pid);
    // A single live pid blocks the removal with exit code 4 unless --force is given; for example,
    // pids 10 (alive) and 11 (dead) print "processes still alive: 10".
    if (!alive.empty() && !force) {
        std::fprintf(stderr, "kt48-inspect: session %s: processes still alive:%s; not cleaned (--force to remove anyway)\n",
                     shownSession(s.session).c_str(), alive.c_str());
        return kRefused;
    }
    // What the start-up clean-up removes, then what outlives it by design.
    DeleteAllSharedMemory();
    KT48Host_RemoveLastingObjects();
    // Whatever SessionObjects still lists after both removals is reported as a /dev/shm name and
    // turns the exit code into 1.
    const std::vector<std::string> left = SessionObjects();
    for (const std::string &name : left) std::fprintf(stderr, "kt48-inspect: left behind: /dev/shm/%s\n", name.c_str());
    return left.empty() ? kOk : kFailed;
}

int watch(unsigned families) {
    // The escape sequences below only make sense on a terminal, so a pipe or a file is refused
    // with exit code 2.
    if (!isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "kt48-inspect: watch needs a terminal; use show\n");
        return kUsage;
    }
    // The alternate screen, left again at the end whatever ends the watch.
    std::fputs("\033[?1049h\033[?25l", stdout);
    while (!g_stop) {
        Snapshot s;
        std::string error;
        // Home and clear start each frame, and the whole frame is written in one fputs, so the
        // screen is redrawn in one go.
        std::string screen = "\033[H\033[2J";
        time_t now = time(nullptr);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
        screen += std::string("kt48-inspect watch, every 1 s, ") + stamp + "\n";
        // An unreadable session does not end the watch: the error is shown, and the read is tried
        // again a second later.
        screen += ReadSession(families, s, error) ? toText(s, families) : "session unreadable: " + error + "\n";
        std::fputs(screen.c_str(), stdout);
        std::fflush(stdout);
        timespec second{1, 0};
        // An interrupted nanosleep leaves the time remaining in second and is resumed, unless the
        // interruption set g_stop, so SIGINT or SIGTERM ends the wait at once; for example, a
        // signal after 0.3 s resumes with 0.7 s left, or stops.
        while (!g_stop && nanosleep(&second, &second) != 0 && errno == EINTR) {
        }
    }
    std::fputs("\033[?25h\033[?1049l", stdout);
    std::fflush(stdout);
    return kOk;
}

}  // namespace

int main(int argc, char **argv) {
    bool json = false, force = false;
    const option options[] = {{"json", no_argument, nullptr, 'j'},
                              {"force", no_argument, nullptr, 'f'},
                              {"session", required_argument, nullptr, 's'},
                              {"help", no_argument, nullptr, 'h'},
                              {nullptr, 0, nullptr, 0}};
    // Only -h exists as a short option; --json, --force and --session are long only, and anything
    // getopt_long rejects prints usage and gives exit code 2.
    for (int c; (c = getopt_long(argc, argv, "h", options, nullptr)) != -1;) {
        if (c == 'j') json = true;
        else if (c == 'f') force = true;
        else if (c == 's') selectSession(optarg);
        else if (c == 'h') {
            usage(stdout);
            return kOk;
        } else {
            usage(stderr);
            return kUsage;
        }
    }
    if (optind >= argc) {
        usage(stderr);
        return kUsage;
    }
    const std::string command = argv[optind++];
    unsigned families = kAllFamilies;
    // show and watch take at most one FAMILY word; the word replaces the default of every family.
    if ((command == "show" || command == "watch") && optind < argc) {
        families = 0;
        for (const FamilyName &f : kFamilies)
            if (argv[optind] == std::string(f.name)) families = f.family;
        ++optind;
    }
    // Refuses leftover arguments, a FAMILY word that matched no name, and --force with any command
    // but clean.
    if (optind != argc || families == 0 || (force && command != "clean")) {
        usage(stderr);
        return kUsage;
    }
    // An empty mask and zero flags; the handler only sets g_stop.
    struct sigaction stop {};
    stop.sa_handler = onStop;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    // With SIGPIPE ignored, a reader that closes the pipe early makes the writes fail instead of
    // killing the process.
    signal(SIGPIPE, SIG_IGN);
    if (command == "show") return show(families, json);
    if (command == "sessions") return sessions(json);
    if (command == "clean") return clean(force);
    // watch has no JSON form, so --json with watch falls through to usage.
    if (command == "watch" && !json) return watch(families);
    usage(stderr);
    return kUsage;
}
