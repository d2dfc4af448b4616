// Guest memory: blocks of host memory lent to the emulator with their access
// rights, the host's own reads and writes of them, and the write watch's
// read-only lending.
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include <sys/mman.h>

#include "common/text.hpp"
#include "cpu/host_page.hpp"

namespace rig {

void Cpu::map(uint32_t addr, uint32_t size, bool writable, bool executable) {
    if (size == 0) throw EmulationError(printf_string("cannot map 0 bytes at 0x%08x", addr));
    uint64_t begin = addr & ~uint64_t{kPageSize - 1};
    uint64_t end = (uint64_t{addr} + size + kPageSize - 1) & ~uint64_t{kPageSize - 1};
    if (end > 0x100000000ull)
        throw EmulationError(printf_string("cannot map 0x%x bytes at 0x%08x: beyond 4 GiB", size, addr));
    if (begin < 0x10000) throw EmulationError(printf_string("cannot map 0x%08x: the first 64 KiB stay unmapped", addr));
    for (const Block& b : blocks_)
        if (begin < b.end && b.begin < end)
            throw EmulationError(
                printf_string("cannot map [0x%08" PRIx64 ", 0x%08" PRIx64 "): overlaps mapped memory", begin, end));
    map_block(begin, end, writable, executable);
}

void Cpu::map_block(uint64_t begin, uint64_t end, bool writable, bool executable) {
    void* bytes = mmap(nullptr, end - begin, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bytes == MAP_FAILED)
        throw EmulationError(printf_string("cannot map [0x%08" PRIx64 ", 0x%08" PRIx64 "): out of memory", begin, end));
    const Block block{begin, end, writable, executable, static_cast<uint8_t*>(bytes)};
    try {
        lend(block);
    } catch (...) {
        munmap(bytes, end - begin);
        throw;
    }
    for (uint64_t at = begin; at < end; at += kPageSize) {
        auto& table = pages_[at >> 22];
        if (!table) table = std::make_unique<std::array<uint8_t*, 1024>>();
        (*table)[(at >> 12) & 1023] = block.bytes + (at - begin);
    }
    blocks_.insert(
        std::upper_bound(blocks_.begin(), blocks_.end(), begin, [](uint64_t a, const Block& b) { return a < b.begin; }),
        block);
}

// Up to three runs over the block's memory: before, inside and after the
// watched pages. Pages under the watch are lent without the write right, so
// that their writes reach the write-protection hook. (Unicorn 2.0.1 loses a
// write let through on memory whose rights uc_mem_protect changed, so the
// rights are given by mapping, never changed in place.)
void Cpu::lend(const Block& b) {
    const uint32_t exec = b.executable ? UC_PROT_EXEC : 0;
    const uint64_t cuts[4] = {b.begin, std::clamp(watch_pages_begin_, b.begin, b.end),
                              std::clamp(watch_pages_end_, b.begin, b.end), b.end};
    for (int i = 0; i < 3; ++i) {
        if (cuts[i] >= cuts[i + 1]) continue;
        const bool write = b.writable && i != 1;
        const uc_err err =
            uc_mem_map_ptr(uc_, cuts[i], cuts[i + 1] - cuts[i], UC_PROT_READ | exec | (write ? UC_PROT_WRITE : 0),
                           b.bytes + (cuts[i] - b.begin));
        if (err != UC_ERR_OK) {
            if (i > 0 && cuts[0] < cuts[i]) uc_mem_unmap(uc_, cuts[0], cuts[i] - cuts[0]);
            throw EmulationError(
                printf_string("cannot map [0x%08" PRIx64 ", 0x%08" PRIx64 "): %s", b.begin, b.end, uc_strerror(err)));
        }
        if (b.writable && i == 1)
            for (uint64_t at = cuts[1]; at < cuts[2]; at += kPageSize)
                watched_writable_[(at - watch_pages_begin_) / kPageSize] = true;
    }
}

void Cpu::unlend(const Block& b) { check(uc_mem_unmap(uc_, b.begin, b.end - b.begin), "cannot unmap guest memory"); }

const Cpu::Block* Cpu::block_of(uint64_t addr) const {
    auto it =
        std::upper_bound(blocks_.begin(), blocks_.end(), addr, [](uint64_t a, const Block& b) { return a < b.begin; });
    if (it == blocks_.begin()) return nullptr;
    --it;
    return addr < it->end ? &*it : nullptr;
}

bool Cpu::all_mapped(uint64_t addr, size_t n, bool writable) const {
    const uint64_t end = addr + n;
    while (addr < end) {
        const Block* b = block_of(addr);
        if (!b || (writable && !b->writable)) return false;
        addr = b->end;
    }
    return true;
}

bool Cpu::copy(uint32_t addr, size_t n, uint8_t* out, const uint8_t* in) const {
    const uint32_t offset = addr & (kPageSize - 1);
    if (offset + n <= kPageSize) {  // the usual case: one page
        uint8_t* p = page(addr);
        if (!p) return false;
        out ? std::memcpy(out, p + offset, n) : std::memcpy(p + offset, in, n);
        return true;
    }
    if (!all_mapped(addr, n)) return false;
    const Block* b;
    for (uint64_t at = addr, end = uint64_t{addr} + n; at < end;) {
        b = block_of(at);
        const size_t take = static_cast<size_t>(std::min(end, b->end) - at);
        uint8_t* p = b->bytes + (at - b->begin);
        if (out)
            std::memcpy(out, p, take), out += take;
        else
            std::memcpy(p, in, take), in += take;
        at += take;
    }
    return true;
}

bool Cpu::guest_writable(uint32_t addr, uint32_t n) const { return all_mapped(addr, n, true); }

bool Cpu::is_mapped(uint32_t addr) const { return page(addr) != nullptr; }

std::vector<Cpu::Mapping> Cpu::mappings() const {
    std::vector<Mapping> out;
    for (const Block& b : blocks_) out.push_back({b.begin, b.end, b.writable, b.executable});
    return out;
}

void Cpu::write(uint32_t addr, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    if (!copy(addr, bytes.size(), nullptr, bytes.data()))
        throw EmulationError(printf_string("host write of %zu bytes to unmapped memory at 0x%08x", bytes.size(), addr));
}

void Cpu::read_into(uint32_t addr, std::span<uint8_t> out) const {
    if (out.empty()) return;
    if (!copy(addr, out.size(), out.data(), nullptr))
        throw EmulationError(printf_string("host read of %zu bytes from unmapped memory at 0x%08x", out.size(), addr));
}

std::vector<uint8_t> Cpu::read(uint32_t addr, size_t n) const {
    std::vector<uint8_t> v(n);
    read_into(addr, v);
    return v;
}

std::string Cpu::read_cstring(uint32_t addr, size_t max) const {
    std::string s;
    uint64_t at = addr;
    while (true) {
        // read up to the end of the page, never more than needed
        uint64_t page_end = (at | (kPageSize - 1)) + 1;
        size_t want = static_cast<size_t>(std::min<uint64_t>(page_end - at, max + 1 - s.size()));
        char buf[kPageSize];
        if (at >= 0x100000000ull || !copy(static_cast<uint32_t>(at), want, reinterpret_cast<uint8_t*>(buf), nullptr))
            throw EmulationError(
                printf_string("unterminated string at 0x%08x: unmapped memory at 0x%08" PRIx64, addr, at));
        const char* nul = static_cast<const char*>(std::memchr(buf, 0, want));
        if (nul) {
            s.append(buf, static_cast<size_t>(nul - buf));
            return s;
        }
        s.append(buf, want);
        if (s.size() > max)
            throw EmulationError(
                printf_string("string at 0x%08x is longer than %zu characters (no terminating NUL)", addr, max));
        at += want;
    }
}


// The pages of [begin, end) that guest code may write are lent to the
// emulator read-only (see lend); moving the watch lends the blocks involved
// again. Clearing it only drops the callback: the pages stay as they are and
// their writes pass unreported.
void Cpu::set_write_watch(uint32_t begin, uint32_t end, std::function<void(uint32_t, uint32_t)> cb) {
    if (end <= begin) throw std::invalid_argument("Cpu::set_write_watch: empty range");
    if (!cb) throw std::invalid_argument("Cpu::set_write_watch: empty callback");
    if (in_emulation_) throw std::logic_error("Cpu: the write watch moves only between guest calls");
    watch_cb_ = nullptr;
    const uint64_t pages_begin = begin & ~uint64_t{kPageSize - 1};
    const uint64_t pages_end = (uint64_t{end} + kPageSize - 1) & ~uint64_t{kPageSize - 1};
    if (pages_begin != watch_pages_begin_ || pages_end != watch_pages_end_) {
        // The writable blocks under the old watch or the new one.
        std::vector<const Block*> moved;
        for (const Block& b : blocks_)
            if (b.writable && ((b.begin < watch_pages_end_ && watch_pages_begin_ < b.end) ||
                               (b.begin < pages_end && pages_begin < b.end)))
                moved.push_back(&b);
        for (const Block* b : moved) unlend(*b);
        watch_pages_begin_ = pages_begin;
        watch_pages_end_ = pages_end;
        watched_writable_.assign((pages_end - pages_begin) / kPageSize, false);
        for (const Block* b : moved) lend(*b);
    }
    watch_begin_ = begin;
    watch_end_ = end;
    watch_cb_ = std::move(cb);
}

void Cpu::clear_write_watch() { watch_cb_ = nullptr; }

}  // namespace rig
