// The older interface: every fixed-result call against its table, the
// wrappers and small real functions, backup memory, and the hard reset in
// processes of its own.

#include "harness.h"

#include "kt48api.h"

#include <signal.h>
#include <stdlib.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace {

using namespace kt48test;

// Calls f with every argument value-initialised: null pointers, zero
// numbers. A call that reads or writes through an argument crashes.
template <typename R, typename... A>
intptr_t CallWithNulls(R (*f)(A...)) {
    // A{}... value-initialises one argument per parameter type. A void function reports 0. A
    // pointer result is reinterpreted as intptr_t so that it can be compared with the table's
    // integer result.
    if constexpr (std::is_void_v<R>) {
        f(A{}...);
        return 0;
    } else if constexpr (std::is_pointer_v<R>) {
        return reinterpret_cast<intptr_t>(f(A{}...));
    } else {
        return static_cast<intptr_t>(f(A{}...));
    }
}

// One row per table entry. returns is false for void stubs, whose result is never checked. result
// is the fixed value the stub must give. call runs the function with all-null arguments.
struct StubRow {
    const char *name;
    bool returns;
    intptr_t result;
    intptr_t (*call)();
};

// Built by including the stub table with these macros defined. Each row casts &name to its exact
// type(*)params, which selects one overload where a name has several. The _CXX forms expand like
// their plain ones.
const StubRow kStubs[] = {
#define KT48_STUB(type, name, params, result) \
    {#name, true, result, [] { return CallWithNulls(static_cast<type(*) params>(&name)); }},
#define KT48_STUB_CXX(type, name, params, result) KT48_STUB(type, name, params, result)
#define KT48_STUB_NONE(name, params) {#name, false, 0, [] { return CallWithNulls(static_cast<void(*) params>(&name)); }},
#define KT48_STUB_NONE_CXX(name, params) KT48_STUB_NONE(name, params)
#include "kt48api/stub_table.h"
};

TEST(Stub, EveryFixedResultCallGivesItsResultWithoutTouchingItsArguments) {
    // Fewer than 200 rows means the include expanded far less of the table than expected.
    EXPECT_GE(std::size(kStubs), 200u) << "the whole table expanded";
    for (const StubRow &row : kStubs) {
        // A stub that reads or writes through a null argument crashes the process here, rather
        // than failing an expectation.
        const intptr_t got = row.call();
        if (row.returns) {
            EXPECT_EQ(row.result, got) << row.name;
        }
    }
    // The results a caller tells apart from 0, spelled out once more.
    EXPECT_EQ(reinterpret_cast<HANDLE>(-1), _sys_FindFirstFile("/", nullptr));
    EXPECT_EQ(reinterpret_cast<HANDLE>(-1), _sys_CreateToolhelp32Snapshot(0, 0));
    EXPECT_EQ(1, _sys_VirtualFree(nullptr, 0, 0));
    EXPECT_EQ(1, OSM_GetModelKind());
    EXPECT_EQ(-127, _sys_SramSetup());
    // The void* argument type selects the stub overload of _sys_ResetEvent.
    EXPECT_EQ(0, _sys_ResetEvent(static_cast<void *>(nullptr))) << "the stub overload, not the event operation";
    // Fields in declaration order. Only the first and last are checked, and both must keep the
    // values set here because the stub writes nothing.
    SYS_TIME t = {2026, 5, 1, 2, 3, 4, 5, 6};
    _sys_GetSystemTime(&t);
    EXPECT_TRUE(t.wYear == 2026 && t.wMilliseconds == 6) << "the record is left as it was";
}

TEST(Stub, WrappersKeepTheLibraryCallsButStrcmpGivesOnlyZeroOrMinusOne) {
    // All unequal strings give -1 in either order, unlike _sys_memcmp, whose sign follows the
    // order of its arguments.
    EXPECT_EQ(0, _sys_strcmp("same", "same"));
    EXPECT_EQ(-1, _sys_strcmp("a", "b"));
    EXPECT_EQ(-1, _sys_strcmp("b", "a"));
    EXPECT_LT(_sys_memcmp("a", "b", 1), 0);
    EXPECT_GT(_sys_memcmp("b", "a", 1), 0);
    char src[4] = "abc", dst[8] = {};
    // Source comes first and destination second, and the destination is returned. dst stays zeroed
    // past its third byte.
    EXPECT_EQ(dst, _sys_memDcpy(src, dst, 3)) << "the second argument is the destination";
    EXPECT_STREQ("abc", dst);
    EXPECT_STREQ("abc", src);
    // Trace: "xy", then "xyz", then strncpy writes "qr" at index 3 with no NUL, relying on dst[5]
    // still being 0. That gives length 5. The memset and memcpy calls then make "mmnqr", then
    // "pmnqr", then "pmnqo".
    EXPECT_EQ(0, _sys_strcpy(dst, "xy"));
    EXPECT_EQ(0, _sys_strcat(dst, "z"));
    EXPECT_EQ(0, _sys_strncpy(dst + 3, "qrs", 2));
    EXPECT_EQ(5u, _sys_strlen(dst));
    EXPECT_EQ(dst, _sys_memset(dst, 'm', 2));
    EXPECT_EQ(dst + 2, _sys_memcpy(dst + 2, "n", 1));
    EXPECT_EQ(dst, memset_64p_sync(dst, 'p', 1));
    EXPECT_EQ(dst + 4, memcpy_64p_sync(dst + 4, "o", 1));
    EXPECT_STREQ("pmnqo", dst);
    // "1234-abcd" is 9 characters. The 8-byte buffer keeps 7 of them plus the NUL.
    EXPECT_EQ(9, _sys_snprintf(dst, sizeof dst, "%d-%s", 1234, "abcd")) << "the full length, as vsnprintf";
    EXPECT_STREQ("1234-ab", dst);
    // The result is a raw wait status, decoded with WIFEXITED and WEXITSTATUS.
    const int rc = _sys_system("exit 3");
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 3) << rc;
}

TEST(Stub, DisplayAndFileSystemQueriesFillOnlyARecordTheyAreGiven) {
    SYS_DISPLAY_INFO info = {};
    EXPECT_EQ(DISPLAY_ERR_PARAM, _sys_GetDisplayInfo(nullptr));
    EXPECT_EQ(0, _sys_GetDisplayInfo(&info));
    EXPECT_TRUE(info.width == 800 && info.height == 480);
    // Prefilled with 7, so a write of 1 or 0 is visible. A null record is still answered with 0
    // here, unlike the display query.
    unsigned char flag = 7, status = 7;
    EXPECT_EQ(0, _sys_GetFileAccessFlag(&flag));
    EXPECT_EQ(0, _sys_GetFSAccessSts(&status));
    EXPECT_TRUE(flag == 1 && status == 0);
    EXPECT_EQ(0, _sys_GetFileAccessFlag(nullptr));
    EXPECT_EQ(0, _sys_GetFSAccessSts(nullptr));
}

TEST(Stub, RomcheckSumsWholeWordsWithWrapAround) {
    unsigned int words[3] = {0xFFFFFFFFu, 2u, 0x10u};
    // Length counts bytes, and only whole words are summed. 0–3 bytes sum nothing. 4–7 bytes sum
    // the first word. 8 bytes give 0xFFFFFFFF+2, which wraps to 1. 12 bytes give 1+0x10 = 0x11.
    const struct { unsigned int length, sum; } cases[] = {{0, 0}, {3, 0}, {4, 0xFFFFFFFFu}, {7, 0xFFFFFFFFu},
                                                         {8, 1u}, {12, 0x11u}};
    for (const auto &c : cases) EXPECT_EQ(c.sum, romcheck(words, c.length)) << c.length;
    EXPECT_EQ(0u, romcheck(nullptr, 8));
}

TEST(Stub, HexadecimalTextBothWays) {
    // Parsing stops at the first non-hex character ("12g4" gives 0x12), at 8 digits, or at count
    // ("abcdef" with 2 gives 0xAB). "0x12" stops at the x after a 0, and count 0 gives 0.
    const struct { const char *text; unsigned int count, value; } cases[] = {
        {"1aF", 3, 0x1AFu}, {"12g4", 4, 0x12u}, {"1234567890", 10, 0x12345678u}, {"ffffFFFF", 8, 0xFFFFFFFFu},
        {"abcdef", 2, 0xABu}, {"0x12", 4, 0u}, {"9", 0, 0u}};
    for (const auto &c : cases) {
        std::string text(c.text);
        EXPECT_EQ(c.value, atox_long(text.data(), c.count)) << c.text << " " << c.count;
    }
    EXPECT_EQ(0u, atox_long(nullptr, 4));
    const struct { unsigned long value; const char *text; } out[] = {
        {0x1AFul, "000001AF"}, {0xFFFFFFFFul, "FFFFFFFF"},
        {static_cast<unsigned long>(0x1ABCDEF09ull), "ABCDEF09"}};  // its low 32 bits where it is wider
    for (const auto &o : out) {
        char buffer[9];
        // Prefilled with '#'. xtoa_long writes exactly 8 uppercase digits, zero-padded, so byte 8
        // shows that no terminator was written.
        std::memset(buffer, '#', sizeof buffer);
        xtoa_long(o.value, buffer);
        EXPECT_EQ(std::string(o.text), std::string(buffer, 8)) << o.value;
        EXPECT_EQ('#', buffer[8]) << "no NUL";
    }
}

// Buffers of exactly the length given: a read past it is an
// AddressSanitizer report in the sanitizer build.
TEST(Stub, FuzzedTextAndWordsAreNeverReadPastTheirLength) {
    // A fixed seed makes every fuzz round repeatable.
    std::mt19937 random(48);
    const char alphabet[] = "0123456789abcdefABCDEFxg -";
    for (int round = 0; round < 3000; ++round) {
        const auto length = static_cast<unsigned int>(random() % 20u);
        // Exactly length bytes, 0 to 19, with no terminator, so any read past them is reported.
        std::unique_ptr<char[]> text(new char[length]);
        for (unsigned int i = 0; i < length; ++i) text[i] = alphabet[random() % (sizeof alphabet - 1)];
        // The reference value: leading hex digits, at most 8, parsed by strtoul. No leading digits
        // gives 0.
        std::string digits;
        for (unsigned int i = 0; i < length && i < 8 && std::isxdigit(static_cast<unsigned char>(text[i])); ++i)
            digits += text[i];
        const auto expected = static_cast<unsigned int>(std::strtoul(digits.c_str(), nullptr, 16));
        ASSERT_EQ(expected, atox_long(text.get(), length)) << std::string(text.get(), length);

        const auto bytes = static_cast<unsigned int>(random() % 40u);
        std::unique_ptr<unsigned char[]> memory(new unsigned char[bytes]);
        unsigned int sum = 0;
        for (unsigned int i = 0; i < bytes; ++i) memory[i] = static_cast<unsigned char>(random());
        // Only whole 4-byte words are summed, and the trailing 1–3 bytes are ignored. memcpy
        // avoids an unaligned read, and unsigned addition wraps like romcheck's.
        for (unsigned int i = 0; i + 4 <= bytes; i += 4) {
            unsigned int word;
            std::memcpy(&word, &memory[i], 4);
            sum += word;
        }
        ASSERT_EQ(sum, romcheck(reinterpret_cast<unsigned int *>(memory.get()), bytes)) << bytes;
    }
}

TEST(Stub, UpdateFileNamesByMediumFillTheirBufferExactly) {
    // Medium 1 selects the /Z01 prefix. Media 0, 2 and -1 all fall to /U.
    const struct { int medium; bool force; const char *name; } cases[] = {
        {1, true, "/Z01/Quorvanel/system/forcevup.dat"}, {2, true, "/U/Quorvanel/system/forcevup.dat"},
        {1, false, "/Z01/Quorvanel/system/NA_D0_00.bin"}, {0, false, "/U/Quorvanel/system/NA_D0_00.bin"},
        {-1, true, "/U/Quorvanel/system/forcevup.dat"}};
    for (const auto &c : cases) {
        std::unique_ptr<char[]> name(new char[UPDATE_FILE_NAME_SIZE]);
        // The buffer is exactly UPDATE_FILE_NAME_SIZE bytes of '#', so STREQ passing proves the
        // name and its NUL fit inside it.
        std::memset(name.get(), '#', UPDATE_FILE_NAME_SIZE);
        EXPECT_EQ(0, c.force ? _sys_GetForceVupFileName(name.get(), c.medium) : _sys_GetVupFileName(name.get(), c.medium));
        EXPECT_STREQ(c.name, name.get());
    }
    EXPECT_EQ(UPDATE_ERR_VERSION, _sys_GetVupFileName(nullptr, 1));
    EXPECT_EQ(UPDATE_ERR_VERSION, _sys_GetForceVupFileName(nullptr, 1));
}

TEST(Stub, BackupMemoryRefusesAreasAbove192ComparedUnsignedInFull32Bits) {
    // 193 is the first refused area. 0x100C0 has 192 in its low 16 bits and 0xFFFFFFFF is -1 when
    // signed, so both must be refused on the full unsigned 32-bit value.
    for (DWORD area : {0u, 192u, 193u, 0x100C0u, 0xFFFFFFFFu}) {
        const int expected = area <= 192u ? BACKUP_ERR_ABSENT : BACKUP_ERR_REFUSED;
        // 0xBEEF must survive even for areas that pass the range check, since those only report
        // absent.
        uint16_t size = 0xBEEF;
        const int results[] = {_sys_DramWt32(area, 0, nullptr, 8), _sys_DramRd32(area, 0, nullptr, 8),
                               _sys_DramSz32(area, nullptr),        _sys_DramFil32Crc(area, 0, 0, 8),
                               _sys_DramWt(area, 0, nullptr, 8),   _sys_DramRd(area, 0, nullptr, 8),
                               _sys_DramFilCrc(area, 0, 0, 8),     _sys_DramSz(area, &size)};
        for (int rc : results) EXPECT_EQ(expected, rc) << area;
        EXPECT_EQ(0xBEEF, size) << "a failed size is not stored";
        // The SRAM calls refuse every area, 0 included.
        EXPECT_EQ(BACKUP_ERR_REFUSED, _sys_SramFil(area, 0, 0, 8));
        EXPECT_EQ(BACKUP_ERR_REFUSED, _sys_SramRd(area, 0, nullptr, 8));
        EXPECT_EQ(BACKUP_ERR_REFUSED, _sys_SramSz(area, &size));
    }
}

using Reset = SessionTest;

// The reset register of this session's emulated space.
uint32_t ResetRegister(bool clear) {
    void *p = nullptr;
    // Maps the 4-byte register and reads it through volatile. It returns 0xDEAD if the mapping
    // fails, and it clears the register on request so the next child's write is seen alone.
    if (_sys_AccessPhysicalMem(SYS_RESET_REGISTER, &p, 4, PHYSMEM_READWRITE) != 0) return 0xDEAD;
    volatile uint32_t *reg = static_cast<volatile uint32_t *>(p);
    const uint32_t value = *reg;
    if (clear) *reg = 0;
    _sys_FreePhysicalMem(SYS_RESET_REGISTER, p, 4);
    return value;
}

TEST_F(Reset, AskedForItLogsWritesTheRegisterAndEndsTheProcess) {
    EXPECT_EQ(0, _sys_UpManage(0, 3));
    EXPECT_EQ(0, _sys_UpManage(7, 0));
    // Modes 3 and 0 return 0 and leave the register untouched.
    EXPECT_EQ(0u, ResetRegister(false)) << "modes other than 1 and 2 reset nothing";
    // Captureless lambdas convert to plain function pointers.
    void (*const asks[])() = {_sys_reset, [] { _sys_UpManage(0, 1); }, [] { _sys_UpManage(0, 2); }};
    for (auto ask : asks) {
        // Each request runs in a child of its own, because a reset ends the process.
        Child child([ask](Channel &) { ask(); });
        EXPECT_EQ(SYS_RESET_EXIT_STATUS, child.Wait());
        EXPECT_EQ(SYS_RESET_REQUEST, ResetRegister(true));
        // Exactly one record, with its level, line, function and CRLF-framed text.
        const auto records = Find(child.Log(), "#### HARD RESET !! ####");
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(4, records[0].level);
        EXPECT_EQ(885, records[0].line);
        EXPECT_EQ("_sys_reset", records[0].function);
        EXPECT_EQ(" _sys_reset:KT48Setup/_sysCommon:LINE 885\r\n #### HARD RESET !! ####\r\n", records[0].text);
    }
}

TEST_F(Reset, AnUnmappableRegisterIsAFatalStopNotAWriteThroughNull) {
    Child child([](Channel &) {
        // A session value that cannot be used makes the register unmappable, so the reset must
        // abort with a record.
        setenv("KT48_SESSION", "no such word!", 1);
        _sys_reset();
    });
    EXPECT_EQ(128 + SIGABRT, child.Wait());
    EXPECT_EQ(1u, Find(child.Log(), "reset register cannot be mapped").size());
}

}  // namespace
