// Shared-data blocks, ROM files, physical windows, device ports and the
// process heap, across real processes where the memory is shared.

#include "harness.h"

#include "kt48api.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace {

using namespace kt48test;
using Memory = SystemTest;

// True when every one of the n bytes at p is zero, and also for n == 0, since all_of over an empty
// range holds.
bool AllZero(const void *p, size_t n) {
    return std::all_of(static_cast<const char *>(p), static_cast<const char *>(p) + n, [](char c) { return c == 0; });
}

// Child a creates the block and waits on its channel while child b, started only after "made",
// links, rewrites and deletes it. Child a then reads b's store and deletes its own entry. Both
// deletes succeed, so a delete removes the calling process's entry and not the block for everyone.
TEST_F(Memory, ShareDataIsOneBlockForAllProcessesUnderNamesOfUpTo31Characters) {
    // 31 characters is the longest name accepted; the 32-character name in the refused table is
    // one longer.
    const std::string name(31, 'd');
    Child a([&name](Channel &ch) {
        // p points at itself so it is non-null before the call; the early create must fail because
        // Init has not yet set up the registry.
        void *p = &p;
        EXPECT_EQ(SHAREDATA_ERROR, _sys_CreateShareData("Early", 8, &p)) << "no registry yet";
        ASSERT_EQ(0, Init());
        // The registry's entry count before the create, compared at the end to show that create
        // and delete leave no entry behind.
        const uint32_t entries = pMemMapList->count;
        ASSERT_EQ(0, _sys_CreateShareData(name.c_str(), 100, &p));
        EXPECT_TRUE(AllZero(p, 100));
        static_cast<char *>(p)[99] = 'A';
        // Each row must be refused and must clear the out pointer. Where unsigned long is 32-bit,
        // the "Huge" size truncates to 0 and repeats the size-0 row; "made already" reuses the
        // name just created.
        const struct { const char *what, *name; unsigned long size; } bad[] = {
            {"32 characters", "dddddddddddddddddddddddddddddddd", 16}, {"no name", nullptr, 16}, {"empty name", "", 16},
            {"size 0", "Zero", 0}, {"past 32 bits (0 where unsigned long is 32-bit)", "Huge",
                                     static_cast<unsigned long>(0x100000000ull)}, {"made already", name.c_str(), 16}};
        for (const auto &b : bad) {
            // Self-pointing, so a refused call that leaves the pointer untouched is caught by the
            // null check below.
            void *out = &out;
            EXPECT_EQ(SHAREDATA_ERROR, _sys_CreateShareData(b.name, b.size, &out)) << b.what;
            EXPECT_EQ(nullptr, out) << b.what;
        }
        void *out = &out;
        // Set to 99 so the test can see that linking a missing name resets the size to 0 as well
        // as the address.
        unsigned long size = 99;
        EXPECT_EQ(SHAREDATA_ERROR, _sys_CreateShareData("NoOut", 16, nullptr));
        EXPECT_EQ(SHAREDATA_ERROR, _sys_LinkShareData("Missing", &out, &size));
        EXPECT_TRUE(out == nullptr && size == 0);
        // Linking an existing block without a size pointer is refused.
        EXPECT_EQ(SHAREDATA_ERROR, _sys_LinkShareData(name.c_str(), &out, nullptr));
        EXPECT_EQ(SHAREDATA_ERROR, _sys_DeleteShareData("Missing")) << "not this process's";
        EXPECT_EQ(SHAREDATA_ERROR, _sys_DeleteShareData(nullptr));
        ch.Send("made");
        ch.Receive();  // B linked, wrote and deleted
        // b wrote 'B' at the same offset through its own link, so reading it here shows that both
        // processes see one block.
        EXPECT_EQ('B', static_cast<char *>(p)[99]);
        EXPECT_EQ(0, _sys_DeleteShareData(name.c_str()));
        EXPECT_EQ(SHAREDATA_ERROR, _sys_DeleteShareData(name.c_str())) << "deleted already";
        EXPECT_EQ(entries, pMemMapList->count) << "an entry left behind";
    });
    // b must not start until the block exists, or its link would fail.
    ASSERT_EQ("made", a.Receive());
    Child b([&name](Channel &) {
        ASSERT_EQ(0, Init());
        void *p = &p, *again = nullptr;
        unsigned long size = 0;
        // A create under a name another process made is refused; the link that follows shows the
        // refusal did not remove the block.
        EXPECT_EQ(SHAREDATA_ERROR, _sys_CreateShareData(name.c_str(), 100, &p)) << "made elsewhere";
        ASSERT_EQ(0, _sys_LinkShareData(name.c_str(), &p, &size)) << "a failed create elsewhere kept it";
        EXPECT_EQ(100u, size);
        EXPECT_EQ('A', static_cast<char *>(p)[99]);
        // A second link in the same process returns the address of the first mapping instead of
        // mapping again.
        EXPECT_EQ(0, _sys_LinkShareData(name.c_str(), &again, &size));
        EXPECT_EQ(p, again) << "one mapping per process";
        static_cast<char *>(p)[99] = 'B';
        EXPECT_EQ(0, _sys_DeleteShareData(name.c_str()));
        EXPECT_EQ(SHAREDATA_ERROR, _sys_DeleteShareData(name.c_str())) << "both links were one entry";
    });
    // b finishes before a is told to read, so the 'B' store is in place when a checks it.
    EXPECT_EQ(0, b.Wait());
    a.Send("read");
    EXPECT_EQ(0, a.Wait());
    // After both deletes, no shared memory object remains under the created name or under any
    // refused one.
    for (const char *gone : {name.c_str(), "dddddddddddddddddddddddddddddddd", "Zero", "Huge", "Missing"})
        EXPECT_EQ(nullptr, OpenSharedMemory(gone, 0)) << gone;
}

// The ROM path is 27 characters, so its block name (the path plus "_rom", with slashes made
// underscores) has 31, the longest. tooLong adds one character, which pushes its block name to 32.
// Child first links, waits while the file is unlinked, then links again; child second maps the
// file on its own.
TEST_F(Memory, RomDataMapsTheFileOncePerProcessAndRecordsItsSize) {
    const std::string dir = TempDir(), path = dir + "/romdat", tooLong = dir + "/romdata", empty = dir + "/e";
    ASSERT_EQ(27u, path.size()) << "27 characters: its block name has 31, the longest";
    std::string block = path + "_rom", content(5000, '\0');  // more than a page
    std::replace(block.begin(), block.end(), '/', '_');
    // A varying byte pattern, so a mapping at the wrong offset or a short read shows in the
    // comparison.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
    // The empty file gets no bytes, so mapping it fails.
    for (const std::string &file : {path, tooLong, empty}) std::ofstream(file) << (file == empty ? "" : content);
    // Links the ROM data of path and checks the mapped bytes against the file. It then links the
    // record block by its derived name and checks that the block records the file's 5000-byte
    // size.
    const auto link = [&](void **address) {
        unsigned long size = 0;
        ASSERT_EQ(0, _sys_LinkRomData(path.c_str(), address, &size));
        EXPECT_EQ(content, std::string(static_cast<const char *>(*address), size));
        void *record = nullptr;
        ASSERT_EQ(0, _sys_LinkShareData(block.c_str(), &record, &size));
        EXPECT_EQ(content.size(), static_cast<ROM_DATA_RECORD *>(record)->size);
    };
    Child first([&](Channel &ch) {
        ASSERT_EQ(0, Init());
        void *address = nullptr, *again = nullptr;
        unsigned long size = 0;
        link(&address);
        ch.Send("linked");
        ch.Receive();  // the file is gone now: a second link must not reopen it
        EXPECT_EQ(0, _sys_LinkRomData(path.c_str(), &again, &size));
        EXPECT_EQ(address, again);
        // A path no block name can hold leaves both as they were; a file
        // that cannot be mapped clears both, a null path the address alone.
        const struct { const char *path; bool kept; unsigned long size; } bad[] = {
            {tooLong.c_str(), true, 99}, {"", true, 99}, {"/none", false, 0}, {empty.c_str(), false, 0}, {nullptr, false, 99}};
        for (const auto &b : bad) {
            // again and size get fresh sentinel values on each row, so each row's effect on them
            // is seen on its own.
            again = &again;
            size = 99;
            EXPECT_EQ(SHAREDATA_ERROR, _sys_LinkRomData(b.path, &again, &size)) << (b.path ? b.path : "null");
            EXPECT_TRUE(again == (b.kept ? &again : nullptr) && size == b.size) << (b.path ? b.path : "null") << ": " << size;
        }
        // A null size pointer or a null address pointer is refused even for a path that links.
        EXPECT_EQ(SHAREDATA_ERROR, _sys_LinkRomData(path.c_str(), &again, nullptr));
        EXPECT_EQ(SHAREDATA_ERROR, _sys_LinkRomData(path.c_str(), nullptr, &size));
    });
    ASSERT_EQ("linked", first.Receive());
    // Another process maps the file itself: with pages of its own taken
    // first, an address handed over from the first would not hold the file.
    Child second([&](Channel &) {
        ASSERT_EQ(0, Init());
        // Takes 64 KiB of anonymous pages first, so this process's layout differs from first's;
        // the link must still map the file here.
        ASSERT_NE(MAP_FAILED, mmap(nullptr, 1 << 16, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        void *address = nullptr;
        link(&address);
    });
    EXPECT_EQ(0, second.Wait());
    // The file is unlinked only after second has mapped it and before first is told, so first's
    // second link can succeed only from its existing mapping.
    ASSERT_EQ(0, unlink(path.c_str()));
    first.Send("removed");
    EXPECT_EQ(0, first.Wait());
}

// A window may start at any physical offset, and the returned address keeps the offset within the
// page: 0x400FFF comes back at an address ending in 0xFFF. The 0xFFFFF000 window of 0x1000 bytes
// ends exactly at 4 GiB.
TEST_F(Memory, PhysicalWindowsUpToTheLargestAtAnyOffsetStartZeroedAndReachOneSpace) {
    // In a process of its own: a free of a size no window has ends it unless refused.
    Child checks([](Channel &) {
        const struct { DWORD physical, size; } windows[] = {
            {0x100000, PHYSMEM_MAX_WINDOW}, {0x400FFF, PHYSMEM_MAX_WINDOW}, {0xFFFFF000u, 0x1000}};
        for (const auto &w : windows) {
            void *p = nullptr;
            ASSERT_EQ(0, _sys_AccessPhysicalMem(w.physical, &p, w.size, PHYSMEM_READWRITE)) << w.physical;
            EXPECT_EQ(w.physical % 4096, reinterpret_cast<uintptr_t>(p) % 4096) << w.physical;
            EXPECT_TRUE(AllZero(p, w.size)) << w.physical;
            // Sizes 0 and one past the largest match no window, so the free returns a parameter
            // error and leaves the window mapped, which the store below then uses.
            for (const DWORD size : {0u, PHYSMEM_MAX_WINDOW + 1})  // no window has it: refused, not unmapped
                EXPECT_EQ(PHYSMEM_ERR_PARAM, _sys_FreePhysicalMem(w.physical, p, size)) << w.physical;
            // From an unaligned start such as 0x400FFF, the last byte lies past a page boundary,
            // so this store shows that the mapping covers the whole size.
            static_cast<char *>(p)[w.size - 1] = 1;  // the last byte is ours
            EXPECT_EQ(0, _sys_FreePhysicalMem(w.physical, p, w.size)) << w.physical;
        }
        // Each row must be refused with a parameter error and a cleared p. The rows are: sizes
        // over the largest window, size 0, and the flag words 0, 1, 0x40000000 and read-write with
        // 1 added.
        const struct { DWORD size, flags; } bad[] = {{PHYSMEM_MAX_WINDOW + 1, PHYSMEM_READ}, {0, PHYSMEM_READ},
            {0xFFFFFFFFu, 0}, {16, 1}, {16, 0x40000000u}, {16, PHYSMEM_READWRITE | 1u}};
        for (const auto &[size, flags] : bad) {
            void *p = &p;
            EXPECT_EQ(PHYSMEM_ERR_PARAM, _sys_AccessPhysicalMem(0x1000, &p, size, flags)) << size << ' ' << flags;
            EXPECT_EQ(nullptr, p) << size << ' ' << flags;
        }
        EXPECT_EQ(PHYSMEM_ERR_PARAM, _sys_AccessPhysicalMem(0x1000, nullptr, 16, PHYSMEM_READ));
        EXPECT_EQ(PHYSMEM_ERR_PARAM, _sys_FreePhysicalMem(0x1000, nullptr, 16));
    });
    EXPECT_EQ(0, checks.Wait());
    // What one process stores through a window or a port, the next reads
    // at the same physical address.
    Child writer([](Channel &) {
        void *p = nullptr;
        ASSERT_EQ(0, _sys_AccessPhysicalMem(0x5018, &p, 8, PHYSMEM_READWRITE));
        std::memcpy(p, "ABCDEFGH", 8);
        const uintptr_t port = _sys_mmap_device_io(8, 0x3F8);
        ASSERT_NE(0u, port);
        _sys_out32(port + 4, 0xC0FFEE11u);
    });
    EXPECT_EQ(0, writer.Wait());
    void *page = nullptr, *word = nullptr;
    ASSERT_EQ(0, _sys_AccessPhysicalMem(0x5000, &page, 0x1000, PHYSMEM_READ));
    ASSERT_EQ(0, _sys_AccessPhysicalMem(0x3FC, &word, 4, PHYSMEM_READ));
    EXPECT_EQ(0, std::memcmp(static_cast<char *>(page) + 0x18, "ABCDEFGH", 8));
    EXPECT_EQ(0xC0FFEE11u, *static_cast<const uint32_t *>(word));
    EXPECT_EQ(0, _sys_FreePhysicalMem(0x5000, page, 0x1000));
    EXPECT_EQ(0, _sys_FreePhysicalMem(0x3FC, word, 4));
    // A port block of size 0 is refused with 0.
    EXPECT_EQ(0u, _sys_mmap_device_io(0, 0x3F8));
    EXPECT_EQ(0u, _sys_mmap_device_io(8, 0xFFFFFFFCu)) << "runs past the 32-bit space";
    // Four bytes from 0xFFFFFFFC end exactly at 4 GiB, so this mapping is accepted and its unmap
    // returns 0.
    EXPECT_EQ(0, _sys_munmap_device_io(_sys_mmap_device_io(4, 0xFFFFFFFCu), 4));
}

// Each case runs in its own child. The harness reports a death by signal as 128 plus the signal,
// so the two refused mappings must abort. A store to a read-only window raises SIGSEGV instead,
// and the handler turns it into exit status 77 to tell the cases apart.
TEST_F(Memory, MappingsThePlatformRefusesEndTheProcessAndReadOnlyWindowsRefuseStores) {
    const struct { const char *what; DWORD physical, size, freeAt; int status; } cases[] = {
        {"a window past 4 GiB", 0xFFFFF000u, 0x2000, 0, 128 + SIGABRT},
        {"a free at another address than the window's", 0x5018, 8, 0x5000, 128 + SIGABRT},
        {"a store to a read-only window", 0x7000, 4, 0, 77}};
    for (const auto &c : cases) {
        Child child([&c](Channel &) {
            // _exit rather than exit, because it may be called from a signal handler.
            signal(SIGSEGV, [](int) { _exit(77); });
            void *p = nullptr;
            // The status is ignored: in the abort cases the process ends in this call or in the
            // free, before the store.
            _sys_AccessPhysicalMem(c.physical, &p, c.size, PHYSMEM_READ);
            if (c.freeAt != 0) _sys_FreePhysicalMem(c.freeAt, p, c.size);
            // In the read-only case this store is what must fault.
            _sys_out32(reinterpret_cast<uintptr_t>(p), 1);
        });
        EXPECT_EQ(c.status, child.Wait()) << c.what;
    }
}

// Zeroed memory is asked for by the flag 8 alone for a heap, by any flag
// word holding it for the process and private heaps; chunks that are
// reused hold what their last user left.
TEST_F(Memory, HeapsAreTheProcessesOwnAndZeroReusedMemoryWhenAsked) {
    // The parent's heap handle is passed into a child, where allocating from it must fail because
    // a heap belongs to its own process.
    const HANDLE heap = _sys_GetProcessHeap();
    Child child([heap](Channel &) { EXPECT_EQ(nullptr, _sys_HeapAlloc(heap, 0, 16)) << "another process's heap"; });
    EXPECT_EQ(0, child.Wait());
    // The lambdas wrap the handle-taking calls so that all three allocators share one signature;
    // the handle argument is never used.
    const struct { void *(*alloc)(DWORD, size_t); BOOL (*release)(HANDLE, void *); DWORD flags; } heaps[] = {
        {[](DWORD f, size_t n) { return _sys_HeapAlloc(_sys_GetProcessHeap(), f, n); },
         [](HANDLE, void *p) { return _sys_HeapFree(_sys_GetProcessHeap(), 0, p); }, HEAP_ZERO_MEMORY},
        {_sys_ProcessHeapAlloc, _sys_ProcessHeapFree, HEAP_ZERO_MEMORY | 4u},
        {_sys_PrivateHeapAlloc, _sys_PrivateHeapFree, HEAP_ZERO_MEMORY | 1u}};
    for (const auto &[alloc, release, flags] : heaps) {
        for (const size_t size : {24u, 4000u, 70000u}) {
            // Each round dirties a chunk, frees it and allocates the same size again, so the
            // allocation that asks for zeroing may get back the chunk just dirtied.
            for (int round = 0; round < 20; ++round) {
                auto *dirty = static_cast<volatile char *>(alloc(0, size));
                for (size_t i = 0; i < size; ++i) dirty[i] = 1;  // volatile: not dead before the free
                EXPECT_EQ(TRUE, release(nullptr, const_cast<char *>(dirty)));
                void *fresh = alloc(flags, size);
                const bool zero = AllZero(fresh, size);
                // Freed before the assertion, so a failing round does not leak its chunk.
                release(nullptr, fresh);
                ASSERT_TRUE(zero) << "flags " << flags << ", " << size << " bytes, round " << round;
            }
        }
    }
}

}  // namespace
