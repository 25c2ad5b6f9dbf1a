// Shared-data blocks, ROM files, physical windows, device ports and the
// process heap, across real processes where the memory is shared.

#include "harness.h"

#include "kt48api.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using kt48test::Channel;
using kt48test::Child;
using kt48test::Find;

class Memory : public kt48test::SystemTest {
protected:
    // A region is there while it can be opened or is still listed.
    bool RegionExists(const std::string &name) const {
        HSHAREDMEMORY h = OpenSharedMemory(name.c_str(), 0);
        const bool opened = h != nullptr;
        if (opened) CloseSharedMemory(h);
        struct stat st;
        const bool listed = stat((SystemName("/tmp/SHM/") + name).c_str(), &st) == 0;
        return opened || listed;
    }
};

using kt48test::Init;

// Blocks that every process's initialisation registers itself: the event table.
const long kInitEntries = 1;

// "label=value" words in the order the calls were made: one call per Add,
// each Add a statement of its own, so the order is the one written.
class Results {
public:
    void Add(const char *label, long value) {
        if (!text_.empty()) text_ += " ";
        text_ += std::string(label) + "=" + std::to_string(value);
    }
    const std::string &text() const { return text_; }

private:
    std::string text_;
};

bool AllBytesAre(const void *p, size_t n, unsigned char value) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != value) return false;
    return true;
}

void WriteFile(const std::string &path, const std::vector<unsigned char> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(Memory, ShareDataRefusesBadNamesSizesAndDuplicatesAndLeavesNoEntryBehind) {
    const std::string n31(31, 'd'), n32(32, 'd');
    Child child([&](Channel &ch) {
        Results r;
        void *addr = &addr;
        r.Add("early", _sys_CreateShareData("Early", 8, &addr));  // no registry yet
        r.Add("earlyCleared", addr == nullptr);
        Init();
        void *a31 = nullptr;
        r.Add("n31", _sys_CreateShareData(n31.c_str(), 16, &a31));
        addr = &addr;
        r.Add("n32", _sys_CreateShareData(n32.c_str(), 16, &addr));
        r.Add("n32Cleared", addr == nullptr);
        r.Add("null", _sys_CreateShareData(nullptr, 16, &addr));
        r.Add("empty", _sys_CreateShareData("", 16, &addr));
        r.Add("size0", _sys_CreateShareData("Zero", 0, &addr));
        r.Add("huge", _sys_CreateShareData("Huge", static_cast<unsigned long>(UINT32_MAX) + 1u, &addr));
        r.Add("noOut", _sys_CreateShareData("NoOut", 16, nullptr));
        void *again = &again;
        r.Add("twice", _sys_CreateShareData(n31.c_str(), 16, &again));
        r.Add("twiceCleared", again == nullptr);

        unsigned long size = 99;
        addr = &addr;
        r.Add("missing", _sys_LinkShareData("Missing", &addr, &size));
        r.Add("missingCleared", addr == nullptr && size == 0);
        r.Add("noSize", _sys_LinkShareData(n31.c_str(), &addr, nullptr));
        r.Add("link32", _sys_LinkShareData(n32.c_str(), &addr, &size));
        r.Add("own", _sys_LinkShareData(n31.c_str(), &addr, &size));
        r.Add("ownAddress", addr == a31);
        r.Add("ownSize", static_cast<long>(size));

        r.Add("delMissing", _sys_DeleteShareData("Missing"));
        r.Add("delNull", _sys_DeleteShareData(nullptr));
        r.Add("del", _sys_DeleteShareData(n31.c_str()));
        r.Add("delAgain", _sys_DeleteShareData(n31.c_str()));
        r.Add("entries", static_cast<long>(pMemMapList->count) - kInitEntries);
        ch.Send(r.text());
        return 0;
    });
    EXPECT_EQ("early=-1 earlyCleared=1 n31=0 n32=-1 n32Cleared=1 null=-1 empty=-1 size0=-1 huge=-1 noOut=-1 "
              "twice=-1 twiceCleared=1 missing=-1 missingCleared=1 noSize=-1 link32=-1 own=0 ownAddress=1 "
              "ownSize=16 delMissing=-1 delNull=-1 del=0 delAgain=-1 entries=0",
              child.Receive());
    EXPECT_EQ(0, child.Wait());
    for (const std::string &name : {n31, n32, std::string("Zero"), std::string("Huge"), std::string("Missing")})
        EXPECT_FALSE(RegionExists(name)) << name;
}

TEST_F(Memory, ShareDataIsOneBlockForAllProcessesAndOneMappingPerProcess) {
    Child a([](Channel &ch) {
        Init();
        void *p = nullptr;
        const int rc = _sys_CreateShareData("Block", 100, &p);
        if (rc != 0 || p == nullptr) {
            ch.Send("create failed");
            return 1;
        }
        auto *bytes = static_cast<unsigned char *>(p);
        const bool zero = AllBytesAre(bytes, 100, 0);
        for (int i = 0; i < 100; ++i) bytes[i] = static_cast<unsigned char>(i + 1);
        ch.Send(std::string("made zero=") + (zero ? "1" : "0"));
        ch.Receive();  // the other process wrote and deleted
        Results r;
        r.Add("seen", bytes[99]);
        r.Add("del", _sys_DeleteShareData("Block"));
        ch.Send(r.text());
        return 0;
    });
    ASSERT_EQ("made zero=1", a.Receive());
    Child b([](Channel &ch) {
        Init();
        Results r;
        void *p = &p;
        r.Add("create", _sys_CreateShareData("Block", 100, &p));  // made elsewhere: exclusive
        void *first = nullptr;
        unsigned long size = 0;
        r.Add("link", _sys_LinkShareData("Block", &first, &size));
        r.Add("size", static_cast<long>(size));
        bool pattern = first != nullptr;
        for (int i = 0; pattern && i < 100; ++i) pattern = static_cast<unsigned char *>(first)[i] == i + 1;
        r.Add("bytes", pattern);
        void *second = nullptr;
        unsigned long size2 = 0;
        r.Add("again", _sys_LinkShareData("Block", &second, &size2));
        r.Add("sameAddress", second == first);
        r.Add("size2", static_cast<long>(size2));
        r.Add("entries", static_cast<long>(pMemMapList->count) - kInitEntries);
        if (first != nullptr) static_cast<unsigned char *>(first)[99] = 0xEE;
        ch.Send(r.text());
        ch.Receive();
        Results d;
        d.Add("del", _sys_DeleteShareData("Block"));
        d.Add("delAgain", _sys_DeleteShareData("Block"));  // both links were one entry
        ch.Send(d.text());
        return 0;
    });
    EXPECT_EQ("create=-1 link=0 size=100 bytes=1 again=0 sameAddress=1 size2=100 entries=1", b.Receive());
    EXPECT_TRUE(RegionExists("Block")) << "a failed create elsewhere must not remove the block";
    b.Send("delete");
    EXPECT_EQ("del=0 delAgain=-1", b.Receive());
    EXPECT_EQ(0, b.Wait());
    a.Send("read");
    EXPECT_EQ("seen=238 del=0", a.Receive());
    EXPECT_EQ(0, a.Wait());
    EXPECT_FALSE(RegionExists("Block"));
}

TEST_F(Memory, RomDataMapsTheFileOncePerProcessAndKeepsItsSize) {
    const std::string dir = kt48test::TempDir();
    const std::string path = dir + "/romdat";     // 27 characters: its block name has 31
    const std::string tooLong = dir + "/romdata";  // 28: the block name would not fit
    const std::string empty = dir + "/e", missing = dir + "/none";
    ASSERT_EQ(27u, path.size()) << "the test's directory changed length";
    std::string blockName = path + "_rom";
    for (char &c : blockName)
        if (c == '/') c = '_';
    std::vector<unsigned char> content(5000);  // more than a page
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<unsigned char>(i * 7 + 3);
    WriteFile(path, content);
    WriteFile(tooLong, content);
    WriteFile(empty, {});

    const auto linkAndCompare = [&](Results &r, void **addr) {
        unsigned long size = 0;
        r.Add("link", _sys_LinkRomData(path.c_str(), addr, &size));
        r.Add("size", static_cast<long>(size));
        r.Add("same", *addr != nullptr && size == content.size() && std::memcmp(*addr, content.data(), size) == 0);
        void *rec = nullptr;
        unsigned long recSize = 0;
        r.Add("record", _sys_LinkShareData(blockName.c_str(), &rec, &recSize));
        r.Add("recordFits", recSize == sizeof(ROM_DATA_RECORD));
        r.Add("recordFileSize", rec != nullptr ? static_cast<long>(static_cast<ROM_DATA_RECORD *>(rec)->size) : -1);
    };
    Child first([&](Channel &ch) {
        Init();
        Results r;
        void *addr = nullptr;
        unsigned long size = 7;
        r.Add("long", _sys_LinkRomData(tooLong.c_str(), &addr, &size));
        linkAndCompare(r, &addr);
        ch.Send(r.text());
        ch.Receive();  // the file is gone now
        Results s;
        void *again = nullptr;
        unsigned long size2 = 0;
        s.Add("again", _sys_LinkRomData(path.c_str(), &again, &size2));
        s.Add("sameAddress", again == addr);
        s.Add("size", static_cast<long>(size2));
        void *out = &out;
        s.Add("missing", _sys_LinkRomData(missing.c_str(), &out, &size));
        s.Add("missingCleared", out == nullptr);
        s.Add("empty", _sys_LinkRomData(empty.c_str(), &out, &size));
        s.Add("nullPath", _sys_LinkRomData(nullptr, &out, &size));
        s.Add("emptyPath", _sys_LinkRomData("", &out, &size));
        s.Add("nullSize", _sys_LinkRomData(path.c_str(), &out, nullptr));
        s.Add("nullAddress", _sys_LinkRomData(path.c_str(), nullptr, &size));
        ch.Send(s.text());
        return 0;
    });
    EXPECT_EQ("long=-1 link=0 size=5000 same=1 record=0 recordFits=1 recordFileSize=5000", first.Receive());
    // Another process maps the file itself. Pages of its own taken first put
    // its mapping elsewhere, so an address handed over from the first
    // process would not hold the file there.
    Child second([&](Channel &ch) {
        Init();
        void *shift = mmap(nullptr, 16 * 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        Results r;
        void *addr = nullptr;
        linkAndCompare(r, &addr);
        ch.Send(r.text());
        if (shift != MAP_FAILED) munmap(shift, 16 * 4096);
        return 0;
    });
    EXPECT_EQ("link=0 size=5000 same=1 record=0 recordFits=1 recordFileSize=5000", second.Receive());
    EXPECT_EQ(0, second.Wait());
    ASSERT_EQ(0, unlink(path.c_str()));  // a second link that reopened the file would fail
    first.Send("removed");
    EXPECT_EQ("again=0 sameAddress=1 size=5000 missing=-1 missingCleared=1 empty=-1 nullPath=-1 emptyPath=-1 "
              "nullSize=-1 nullAddress=-1",
              first.Receive());
    EXPECT_EQ(0, first.Wait());
    unlink(tooLong.c_str());
    unlink(empty.c_str());
}

TEST_F(Memory, RegistryExistsFromInitToTermAndTermLeavesTheBlocks) {
    Child child([](Channel &ch) {
        Results r;
        r.Add("before", pMemMapList == nullptr);
        Init();
        MEM_MAP_LIST *list = pMemMapList;
        r.Add("made", list != nullptr && list->count == static_cast<uint32_t>(kInitEntries) && list->mutex != nullptr);
        void *p = nullptr;
        r.Add("create", _sys_CreateShareData("Kept", 32, &p));
        r.Add("reinit", Memory_Init());
        r.Add("sameList", pMemMapList == list);
        r.Add("entries", list != nullptr ? static_cast<long>(list->count) - kInitEntries : -1);
        r.Add("term", Memory_Term());
        r.Add("gone", pMemMapList == nullptr);
        r.Add("termAgain", Memory_Term());
        r.Add("createAfter", _sys_CreateShareData("After", 32, &p));
        unsigned long size = 0;
        r.Add("linkAfter", _sys_LinkShareData("Kept", &p, &size));
        r.Add("init", Memory_Init());
        r.Add("fresh", pMemMapList != nullptr && pMemMapList->count == 0);  // nothing registered it anew
        r.Add("relink", _sys_LinkShareData("Kept", &p, &size));
        r.Add("size", static_cast<long>(size));
        r.Add("del", _sys_DeleteShareData("Kept"));
        ch.Send(r.text());
        return 0;
    });
    EXPECT_EQ("before=1 made=1 create=0 reinit=0 sameList=1 entries=1 term=0 gone=1 termAgain=-1 createAfter=-1 "
              "linkAfter=-1 init=0 fresh=1 relink=0 size=32 del=0",
              child.Receive());
    EXPECT_EQ(0, child.Wait());
    EXPECT_FALSE(RegionExists("Kept"));
    EXPECT_FALSE(RegionExists("After"));
}

TEST_F(Memory, RegistryLockOfAKilledProcessIsRecoveredWithARecord) {
    Child holder([](Channel &ch) {
        Init();
        ch.Send(std::to_string(_sys_MutexLock(pMemMapList->mutex, -1)));
        ch.Receive();
        return 0;
    });
    ASSERT_EQ("0", holder.Receive());
    holder.Kill(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, holder.Wait());
    Child next([](Channel &ch) {
        Init();
        Results r;
        void *p = nullptr;
        r.Add("create", _sys_CreateShareData("AfterDeath", 8, &p));
        r.Add("del", _sys_DeleteShareData("AfterDeath"));
        ch.Send(r.text());
        return 0;
    });
    EXPECT_EQ("create=0 del=0", next.Receive());
    EXPECT_EQ(0, next.Wait());
    auto rec = Find(next.Log(), "WARNING KT48_MEM_MUTEX holder died, lock recovered");
    ASSERT_EQ(1u, rec.size()) << "one recovery, then a consistent lock";
    EXPECT_EQ(4, rec[0].level);
    // The first registry call of the next process is its initialisation's
    // link of the event table.
    EXPECT_EQ("_sys_LinkShareData", rec[0].function);
    EXPECT_FALSE(RegionExists("AfterDeath"));
}

TEST_F(Memory, PhysicalWindowArgumentsAreCheckedAndTheSpaceStartsZeroed) {
    void *addr = nullptr;
    ASSERT_EQ(0, _sys_AccessPhysicalMem(0x100000, &addr, PHYSMEM_MAX_WINDOW, PHYSMEM_READ));
    ASSERT_NE(nullptr, addr);
    EXPECT_TRUE(AllBytesAre(addr, PHYSMEM_MAX_WINDOW, 0));
    EXPECT_EQ(0, _sys_FreePhysicalMem(0x100000, addr, PHYSMEM_MAX_WINDOW));

    // The largest window still fits with the page offset added.
    ASSERT_EQ(0, _sys_AccessPhysicalMem(0x400FFF, &addr, PHYSMEM_MAX_WINDOW, PHYSMEM_READWRITE));
    EXPECT_EQ(0xFFFu, reinterpret_cast<uintptr_t>(addr) % 4096);
    static_cast<unsigned char *>(addr)[PHYSMEM_MAX_WINDOW - 1] = 1;  // the last byte is ours
    EXPECT_EQ(0, _sys_FreePhysicalMem(0x400FFF, addr, PHYSMEM_MAX_WINDOW));

    // The last page of the 32-bit space.
    ASSERT_EQ(0, _sys_AccessPhysicalMem(0xFFFFF000u, &addr, 0x1000, PHYSMEM_READWRITE));
    EXPECT_TRUE(AllBytesAre(addr, 0x1000, 0));
    EXPECT_EQ(0, _sys_FreePhysicalMem(0xFFFFF000u, addr, 0x1000));

    struct Bad {
        DWORD size;
        DWORD flags;
    };
    for (const Bad &bad : {Bad{PHYSMEM_MAX_WINDOW + 1, PHYSMEM_READ}, Bad{0, PHYSMEM_READ}, Bad{0xFFFFFFFFu, 0},
                           Bad{16, 1}, Bad{16, 0x40000000u}, Bad{16, PHYSMEM_READWRITE | 1u}}) {
        addr = &addr;
        EXPECT_EQ(-2, _sys_AccessPhysicalMem(0x1000, &addr, bad.size, bad.flags)) << bad.size << " " << bad.flags;
        EXPECT_EQ(nullptr, addr) << bad.size << " " << bad.flags;
    }
    EXPECT_EQ(-2, _sys_AccessPhysicalMem(0x1000, nullptr, 16, PHYSMEM_READ));
    EXPECT_EQ(-2, _sys_FreePhysicalMem(0x1000, nullptr, 16));

    // A free whose size no mapping has leaves the window mapped.
    ASSERT_EQ(0, _sys_AccessPhysicalMem(0x2000, &addr, 0x1000, PHYSMEM_READWRITE));
    EXPECT_EQ(-2, _sys_FreePhysicalMem(0x2000, addr, 0));
    EXPECT_EQ(-2, _sys_FreePhysicalMem(0x2000, addr, PHYSMEM_MAX_WINDOW + 1));
    static_cast<unsigned char *>(addr)[0x0FFF] = 1;  // still ours
    EXPECT_EQ(0, _sys_FreePhysicalMem(0x2000, addr, 0x1000));
}

TEST_F(Memory, ProcessesMappingOnePhysicalAddressShareItsBytesAtTheirOffset) {
    const char pattern[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    Child writer([&](Channel &ch) {
        Results r;
        void *p = nullptr, *reg = nullptr;
        r.Add("map", _sys_AccessPhysicalMem(0x5018, &p, sizeof pattern, PHYSMEM_READWRITE));
        r.Add("offset", static_cast<long>(reinterpret_cast<uintptr_t>(p) % 4096));
        r.Add("reg", _sys_AccessPhysicalMem(0x10, &reg, 4, PHYSMEM_READWRITE));
        r.Add("regOffset", static_cast<long>(reinterpret_cast<uintptr_t>(reg) % 4096));
        if (p == nullptr || reg == nullptr) return 1;
        std::memcpy(p, pattern, sizeof pattern);
        _sys_out32(reinterpret_cast<uintptr_t>(reg), 0xC0FFEE11u);
        ch.Send(r.text());
        ch.Receive();  // the reader has seen them
        Results s;
        s.Add("free", _sys_FreePhysicalMem(0x5018, p, sizeof pattern));
        s.Add("freeReg", _sys_FreePhysicalMem(0x10, reg, 4));
        void *again = nullptr;
        s.Add("remap", _sys_AccessPhysicalMem(0x5018, &again, sizeof pattern, PHYSMEM_READ));
        s.Add("kept", again != nullptr && std::memcmp(again, pattern, sizeof pattern) == 0);
        if (again != nullptr) _sys_FreePhysicalMem(0x5018, again, sizeof pattern);
        ch.Send(s.text());
        return 0;
    });
    EXPECT_EQ("map=0 offset=24 reg=0 regOffset=16", writer.Receive());
    Child reader([&](Channel &ch) {
        Results r;
        void *page = nullptr, *low = nullptr;
        r.Add("map", _sys_AccessPhysicalMem(0x5000, &page, 0x1000, PHYSMEM_READ));
        r.Add("mapLow", _sys_AccessPhysicalMem(0, &low, 0x20, PHYSMEM_READ));
        if (page == nullptr || low == nullptr) return 1;
        const auto *bytes = static_cast<const unsigned char *>(page);
        r.Add("before", AllBytesAre(bytes, 0x18, 0));
        r.Add("pattern", std::memcmp(bytes + 0x18, pattern, sizeof pattern) == 0);
        r.Add("after", AllBytesAre(bytes + 0x20, 0x1000 - 0x20, 0));
        uint32_t word = 0;
        std::memcpy(&word, static_cast<const char *>(low) + 0x10, sizeof word);
        r.Add("word", word == 0xC0FFEE11u);
        _sys_FreePhysicalMem(0x5000, page, 0x1000);
        _sys_FreePhysicalMem(0, low, 0x20);
        ch.Send(r.text());
        return 0;
    });
    EXPECT_EQ("map=0 mapLow=0 before=1 pattern=1 after=1 word=1", reader.Receive());
    EXPECT_EQ(0, reader.Wait());
    writer.Send("seen");
    EXPECT_EQ("free=0 freeReg=0 remap=0 kept=1", writer.Receive());
    EXPECT_EQ(0, writer.Wait());
}

TEST_F(Memory, DevicePortsAreWindowsOfThePhysicalSpace) {
    const uintptr_t port = _sys_mmap_device_io(8, 0x3F8);
    ASSERT_NE(0u, port);
    EXPECT_EQ(0x3F8u, port % 4096);
    _sys_out32(port + 4, 0x12345678u);
    void *window = nullptr;
    ASSERT_EQ(0, _sys_AccessPhysicalMem(0x3FC, &window, 4, PHYSMEM_READ));
    uint32_t word = 0;
    std::memcpy(&word, window, sizeof word);
    EXPECT_EQ(0x12345678u, word);
    EXPECT_EQ(0, _sys_FreePhysicalMem(0x3FC, window, 4));
    EXPECT_EQ(0, _sys_munmap_device_io(port, 8));

    EXPECT_EQ(0u, _sys_mmap_device_io(0, 0x3F8));
    EXPECT_EQ(0u, _sys_mmap_device_io(8, 0xFFFFFFFCu)) << "runs past the 32-bit space";
    const uintptr_t last = _sys_mmap_device_io(4, 0xFFFFFFFCu);
    EXPECT_NE(0u, last);
    if (last != 0) {
        EXPECT_EQ(0, _sys_munmap_device_io(last, 4));
    }
}

TEST_F(Memory, MappingsThePlatformRefusesEndTheProcessAndReadOnlyWindowsRefuseStores) {
    Child beyond([](Channel &ch) {
        void *p = nullptr;
        _sys_AccessPhysicalMem(0xFFFFF000u, &p, 0x2000, PHYSMEM_READ);  // past 4 GiB
        ch.Send("survived");
        return 0;
    });
    EXPECT_EQ("", beyond.Receive());
    EXPECT_EQ(128 + SIGABRT, beyond.Wait());

    Child wrongFree([](Channel &ch) {
        void *p = nullptr;
        if (_sys_AccessPhysicalMem(0x5018, &p, 8, PHYSMEM_READ) != 0) return 1;
        ch.Send("mapped");
        _sys_FreePhysicalMem(0x5000, p, 8);  // not the address it was mapped at
        ch.Send("survived");
        return 0;
    });
    EXPECT_EQ("mapped", wrongFree.Receive());
    EXPECT_EQ("", wrongFree.Receive());
    EXPECT_EQ(128 + SIGABRT, wrongFree.Wait());

    Child store([](Channel &ch) {
        struct sigaction sa = {};
        sa.sa_handler = [](int) { _exit(77); };
        sigaction(SIGSEGV, &sa, nullptr);
        sigaction(SIGBUS, &sa, nullptr);
        void *p = nullptr;
        if (_sys_AccessPhysicalMem(0x7000, &p, 4, PHYSMEM_READ) != 0) return 1;
        ch.Send("mapped");
        _sys_out32(reinterpret_cast<uintptr_t>(p), 1);
        ch.Send("stored");
        return 0;
    });
    EXPECT_EQ("mapped", store.Receive());
    EXPECT_EQ("", store.Receive());
    EXPECT_EQ(77, store.Wait());
}

TEST_F(Memory, HeapHandleIsTheCallingProcessAndForeignHandlesAreRefused) {
    const HANDLE parentHeap = _sys_GetProcessHeap();
    EXPECT_EQ(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(getpid())), parentHeap);
    Child child([parentHeap](Channel &ch) {
        Results r;
        HANDLE heap = _sys_GetProcessHeap();
        r.Add("pid", static_cast<long>(reinterpret_cast<uintptr_t>(heap)));
        r.Add("created", _sys_HeapCreate(0, 4096, 0) == heap);
        r.Add("foreignAlloc", _sys_HeapAlloc(parentHeap, 0, 16) == nullptr);
        r.Add("nullAlloc", _sys_HeapAlloc(nullptr, HEAP_ZERO_MEMORY, 16) == nullptr);
        auto *p = static_cast<unsigned char *>(_sys_HeapAlloc(heap, 0, 64));
        r.Add("alloc", p != nullptr);
        const BOOL foreignFree = _sys_HeapFree(parentHeap, 0, p);
        // Still ours: a freed chunk would come back from the next malloc of
        // its size, and a sanitizer would see the store as a use after free.
        void *next = std::malloc(64);
        r.Add("foreignFree", foreignFree);
        r.Add("kept", next != nullptr && next != p);
        std::free(next);
        if (p != nullptr) std::memset(p, 0x5A, 64);
        r.Add("free", _sys_HeapFree(heap, 0, p));
        r.Add("freeNull", _sys_HeapFree(heap, 0, nullptr));
        r.Add("foreignDestroy", _sys_HeapDestroy(parentHeap));
        r.Add("destroy", _sys_HeapDestroy(heap));
        ch.Send(r.text());
        return 0;
    });
    EXPECT_EQ("pid=" + std::to_string(child.pid()) +
                  " created=1 foreignAlloc=1 nullAlloc=1 alloc=1 foreignFree=0 kept=1 free=1 freeNull=1 "
                  "foreignDestroy=0 destroy=1",
              child.Receive());
    EXPECT_EQ(0, child.Wait());
}

// Reused chunks hold whatever their last user left: dirty one, free it
// and ask for the same size zeroed, many times over.
template <typename Alloc, typename Free>
void ExpectZeroedReuse(Alloc alloc, Free release, DWORD zeroFlags) {
    for (size_t size : {24u, 256u, 4000u, 70000u}) {
        for (int round = 0; round < 20; ++round) {
            void *dirty = alloc(0, size);
            ASSERT_NE(nullptr, dirty) << size;
            // Volatile: a plain store just before the free is dead to the optimiser.
            auto *bytes = static_cast<volatile unsigned char *>(dirty);
            for (size_t i = 0; i < size; ++i) bytes[i] = 0xA5;
            release(dirty);
            void *fresh = alloc(zeroFlags, size);
            ASSERT_NE(nullptr, fresh) << size;
            const bool zero = AllBytesAre(fresh, size, 0);
            release(fresh);
            ASSERT_TRUE(zero) << "flags " << zeroFlags << ", " << size << " bytes, round " << round;
        }
    }
}

TEST_F(Memory, ZeroFlagGivesZeroedMemoryFromEveryAllocator) {
    const HANDLE heap = _sys_GetProcessHeap();
    const auto heapAlloc = [heap](DWORD flags, size_t size) { return _sys_HeapAlloc(heap, flags, size); };
    const auto heapFree = [heap](void *p) { EXPECT_TRUE(_sys_HeapFree(heap, 0, p)); };
    const auto processFree = [](void *p) { EXPECT_TRUE(_sys_ProcessHeapFree(nullptr, p)); };
    const auto privateFree = [](void *p) { EXPECT_TRUE(_sys_PrivateHeapFree(nullptr, p)); };
    ExpectZeroedReuse(heapAlloc, heapFree, HEAP_ZERO_MEMORY);
    ExpectZeroedReuse(_sys_ProcessHeapAlloc, processFree, HEAP_ZERO_MEMORY);
    ExpectZeroedReuse(_sys_ProcessHeapAlloc, processFree, HEAP_ZERO_MEMORY | 4u);
    ExpectZeroedReuse(_sys_PrivateHeapAlloc, privateFree, HEAP_ZERO_MEMORY);
    ExpectZeroedReuse(_sys_PrivateHeapAlloc, privateFree, HEAP_ZERO_MEMORY | 1u);
}

}  // namespace
