// The log controls, their records, and the settings children inherit.

#include "harness.h"

#include "kt48api.h"

#include <NS_Logger.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

using namespace kt48test;

// Tests for the logging controls, each run inside a Child process whose records come back through
// child.Log(), a file or a FIFO parsed with ParseLog. The Log tests call the API inside the
// child's lambda, pass steps over its Channel where the order matters, and then compare the
// records the parent reads back. The LogInherited tests set switches or environment variables and
// check, through a probe started with ProbeInit, what a child process finds after its own
// initialisation.
class Log : public SessionTest {};
// The probe runs the process initialisation, which needs a started system.
class LogInherited : public SystemTest {};

// The probe's process initialisation, which must end with these settings.
static std::vector<std::string> ProbeInit(const char *plog, const char *control) { return {ProbePath(), plog, control}; }

// Packs the compared fields into one tuple, so that one EXPECT_EQ checks them all and prints every
// field when any of them differs.
static auto Fields(const LogRecord &r) { return std::make_tuple(r.sink, r.level, r.function, r.line, r.value, r.text); }

TEST_F(Log, NsLogAndPLogWriteOnlyWhileSwitchedOnAndTheMaskTextIsReadAsHexWordsKeptForChildren) {
    Child child([](Channel &) {
        ORVA_NsLog(1, 1, "f", "off at the start");
        ORVA_NsLog(4, 1, "f", "off at the start");
        ORVA_SetLogControlMask("ffffffff");
        ORVA_NsLog(2, 1, "f", "no such level");
        // The level-one record comes back with level 29, the bit that 0x20000000 sets, and the
        // level-four record comes back with level 30, the bit in 0x40000000.
        ORVA_SetLogControlMask("20000000");  // level 1 only
        ORVA_NsLog(4, 2, "f", "level four off");
        ORVA_NsLog(1, 3, "fn1", "level one %d", 1);
        ORVA_SetLogControlMask("0,40000000");  // any word enables its categories
        ORVA_NsLog(1, 4, "f", "level one off");
        ORVA_NsLog(4, 0x12345, "fn4", "%s", std::string(300, 'x').c_str());  // the line goes as 16 bits
        ORVA_PLog(7, 1, "off");
        // The PLog call before this writes nothing, so the only PLog record is the one after it,
        // with its 2000 characters cut to 1023.
        EXPECT_EQ(0, _sys_EnablePLog());
        ORVA_PLog(7, 42, "%s", std::string(2000, 'p').c_str());
        const struct { const char *text; std::vector<unsigned int> words; } masks[] = {
            {"1,2,3,4,5,6,7,8,9,a,b,c,d,e,f,10,11", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
            {"1f,0x20000000", {0x1f, 0x20000000}},  // the words after them are cleared
            {"1,,,2,,zz,3", {1, 2, 0, 3}},          // runs of commas are one separator; no digits read 0
            // as a 32-bit strtoul: beyond 32 bits saturates, a negative within them is its two's complement
            {"100000000,-100000000,-5,-ffffffff, +0x1f,fffffffff0,-0x,-", {~0u, ~0u, ~4u, 1, 0x1f, ~0u, 0, 0}},
            {",,,", {}}};
        for (const auto &m : masks) {
            ORVA_SetLogControlMask(m.text);  // a literal: the text is never written into
            unsigned int words[NSLOG_MASK_WORDS], any = 0, control;
            NsLogGetControlMask(words);
            // The increment expression ORs each word into any only after the body has compared it,
            // so any ends as the OR of all the words.
            for (size_t i = 0; i < NSLOG_MASK_WORDS; any |= words[i++])
                EXPECT_EQ(i < m.words.size() ? m.words[i] : 0u, words[i]) << m.text << ", word " << i;
            // The control word must equal the OR of the mask words, so it is zero only when every
            // word is zero.
            std::memcpy(&control, g_VekLogParams + KT48_LOG_CONTROL_WORD, sizeof control);
            EXPECT_EQ(any, control) << m.text;
            // The environment keeps the text exactly as it was given, which is what a child
            // process would inherit.
            EXPECT_STREQ(m.text, std::getenv("ORVANsLogMask"));
        }
    });
    EXPECT_EQ(0, child.Wait());
    const auto log = child.Log();
    ASSERT_EQ(3u, log.size()) << child.Stderr();
    EXPECT_EQ(std::make_tuple("NsLog", 29, "fn1", 3, 0L, "level one 1"), Fields(log[0]));
    EXPECT_EQ(std::make_tuple("NsLog", 30, "fn4", 0x2345, 0L, std::string(256, 'x')), Fields(log[1]));
    EXPECT_EQ(std::make_tuple("PLog", 7, "", 0, 42L, std::string(1023, 'p')), Fields(log[2]));
}

TEST_F(Log, RecordsKeepTheirShapeWhateverTheFunctionName) {
    const std::string longName(300, 'f'), cut(NSLOG_FUNCTION_MAX, 'f');
    const struct { const char *function, *shown; } cases[] = {
        {longName.c_str(), cut.c_str()},  // cut to a documented length
        {"a b\nc\td", "a?b?c?d"},  // blanks and line breaks would end the field or the header
        {nullptr, "-"}};
    Child child([&](Channel &) {
        NsLogSetProcessName("two\nlines");
        // Only bit 30 is set, yet the QelLog records still appear, while NsLog needs level 30
        // enabled.
        const unsigned int mask[NSLOG_MASK_WORDS] = {1u << 30};
        NsLogSetControlMask(mask);
        for (const auto &c : cases) {
            QelLog(4, 7, c.function, "q\n%s", c.shown);
            NsLog(8, 30, c.function, c.shown);
        }
    });
    EXPECT_EQ(0, child.Wait());
    const auto log = child.Log();
    ASSERT_EQ(2 * std::size(cases), log.size()) << child.Stderr();
    // Each case writes a QelLog record and then an NsLog record, so i / 2 selects the case and an
    // even i is the QelLog.
    for (size_t i = 0; i < log.size(); ++i) {
        const auto &c = cases[i / 2];
        const bool qel = i % 2 == 0;
        EXPECT_EQ(std::make_tuple(qel ? "QelLog" : "NsLog", qel ? 4 : 30, c.shown, qel ? 7 : 8, 0L,
                                  (qel ? "q\n" : "") + std::string(c.shown)),
                  Fields(log[i]));
    }
}

// Drains what a reader opened without blocking finds in the FIFO now.
static std::string Drain(int fd) {
    std::string raw;
    char buf[4096];
    // The read is retried after EINTR; the loop ends on 0, when no writer is open, or on any other
    // error, such as the EAGAIN a non-blocking read of an empty FIFO gives.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) raw.append(buf, static_cast<size_t>(n));
    return raw;
}

TEST_F(Log, AFifoLogNeverBlocksNorKillsTheWriterAndGetsWholeRecordsWhileRead) {
    const std::string path = TempDir() + "/fifo-" + session();
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    Child child([&](Channel &ch) {
        ORVA_SetLogMethod(("file:" + path).c_str());
        // No reader is open yet, so this record is lost; the first record read is "read".
        QelLog(4, 1, "f", "nobody reads");
        ch.Send("ready");
        ch.Receive("a reader");
        QelLog(4, 2, "f", "read");
        // 64 records of 6000 bytes exceed what the FIFO can hold while the parent waits, so the
        // parent should find fewer than 1 + 64 = 65 records.
        for (int i = 0; i < 64; ++i) QelLog(4, 3, "f", "%s", std::string(6000, 'x').c_str());  // fills it
        ch.Send("full");
        ch.Receive("the reader gone");
        // Writing to a FIFO that has no reader raises SIGPIPE by default, and that would end the
        // child.
        QelLog(4, 4, "f", "reader gone");  // a write without reader must not end the process
        ch.Send("alive");
        ch.Receive("a new reader");
        QelLog(4, 5, "f", "read again");
        ch.Send("done");
    });
    EXPECT_EQ("ready", child.Receive("the first record"));
    // Opened before the reply to "reading", so the "read" record has an open reader.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    child.Send("reading");
    EXPECT_EQ("full", child.Receive("the records"));
    std::string raw = Drain(fd);
    close(fd);
    auto log = ParseLog(raw);
    ASSERT_LE(2u, log.size()) << raw.substr(0, 200);
    EXPECT_EQ("read", log[0].text);
    EXPECT_GT(65u, log.size()) << "a full FIFO drops records";
    size_t starts = 0;
    // Counting the record headers in the raw bytes and matching them to the parsed records shows
    // that no record was cut short.
    for (size_t at = 0; (at = raw.find("#QelLog", at)) != std::string::npos; ++at) ++starts;
    EXPECT_EQ(log.size(), starts) << "a record written in part";
    for (size_t i = 1; i < log.size(); ++i)
        EXPECT_TRUE(!log[i].text.empty() && log[i].text == std::string(log[i].text.size(), 'x')) << i;
    child.Send("closed");
    EXPECT_EQ("alive", child.Receive("the writer's survival"));
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    child.Send("reading");
    EXPECT_EQ("done", child.Receive("the last record"));
    log = ParseLog(Drain(fd));
    close(fd);
    EXPECT_TRUE(log.size() == 1 && log[0].text == "read again") << log.size();
    EXPECT_EQ(0, child.Wait(std::chrono::seconds(10)));
    unlink(path.c_str());
}

TEST_F(LogInherited, CommandLineSwitchesSetTheControlsThatChildrenInherit) {
    Child parent([](Channel &) {
        // "-m 1,2" gives the mask words 1 and 2, so the probe expects the control word 1 | 2 = 3.
        char a[][8] = {"app", "-r", "-x", "-l", "none", "-t", "on", "-m", "1,2", "-m"};
        char *argv[] = {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], nullptr};
        _sys_ProcessArguments(10, argv);  // -x is unknown, the last -m lacks its argument
        EXPECT_STREQ("on", std::getenv("ORVAMcLog"));
        Child child(ProbeInit("1", "3"));  // the others show in what the child finds
        EXPECT_EQ(0, child.Wait()) << child.Stderr();
        // With the method "none", the probe writes nothing to stderr.
        EXPECT_EQ("", child.Stderr()) << "the method none";
    });
    EXPECT_EQ(0, parent.Wait());
}

TEST_F(LogInherited, MaskIsCutTo255CharactersThePLogTakesOnlyEnabledAndTheMethodAppliesFromTheFirstRecord) {
    // Keeping 255 characters keeps the 250 commas and then "abcde", so the probe expects the
    // control word 0xabcde.
    std::string mask = std::string(250, ',') + "abcdef12";  // characters 251..258: 255 ends at "e"
    while (mask.size() < 300) mask += ",1";
    setenv("ORVANsLogMask", mask.c_str(), 1);
    setenv("ORVAPLog", "enabled", 1);
    const std::string path = TempDir() + "/method-" + session() + ".log";
    std::ofstream(path) << "kept\n";  // appended to, never truncated
    setenv("ORVANsLogMethod", ("file:" + path).c_str(), 1);
    Child probe(ProbeInit("0", "abcde"));
    EXPECT_EQ(0, probe.Wait()) << probe.Stderr();
    EXPECT_EQ("", probe.Stderr());
    std::ostringstream file;
    file << std::ifstream(path).rdbuf();
    // The earlier content must still start the file, which shows it was appended to rather than
    // truncated.
    EXPECT_EQ(0u, file.str().find("kept\n"));
    EXPECT_EQ(1u, Find(ParseLog(file.str()), "before init").size()) << file.str();
    std::remove(path.c_str());
}
