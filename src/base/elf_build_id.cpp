/*
 * Finds the GNU build id by following offsets through an ELF file: file header, program header
 * table, then the notes of each PT_NOTE segment until one holds the id. Offsets and sizes come
 * from the file, so readExactly() fails on a short read and buildIDAmongNotes() checks bounds
 * before it looks at a note's contents. A failure at any stage gives none, the same answer as a
 * file without an id.
 */
#include "base/elf_build_id.h"

#include <elf.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/sha256.h"

namespace vek {
namespace {

// Headers and notes are small; anything larger is not a file we want to trust for an identity.
constexpr std::size_t maximumHeaderBytes = 64 * 1024;
constexpr std::size_t maximumNoteBytes = 64 * 1024;

bool readExactly(int descriptor, void* into, std::size_t size, std::uint64_t offset) {
    auto* bytes = static_cast<unsigned char*>(into);
    std::size_t done = 0;
    while (done < size) {
        ssize_t count = ::pread(descriptor, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A count of zero is the end of the file, which means the requested range is not all
        // there.
        if (count <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(count);
    }
    return true;
}

std::size_t alignedUp(std::size_t value, std::size_t alignment) {
    // Rounds up to a multiple of `alignment`, which must not be zero: 5 becomes 8 with an
    // alignment of 4, and 20 stays 20.
    return (value + alignment - 1) / alignment * alignment;
}

// Walks the notes of one PT_NOTE segment.
std::optional<std::string> buildIDAmongNotes(const std::vector<unsigned char>& notes, std::size_t alignment) {
    std::size_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
        Elf64_Nhdr header{};
        std::memcpy(&header, notes.data() + at, sizeof header);
        std::size_t name = at + sizeof header;
        std::size_t description = name + alignedUp(header.n_namesz, alignment);
        std::size_t next = description + alignedUp(header.n_descsz, alignment);
        // Only the description itself has to fit. Padding after the last note may be missing;
        // `next` then lies past the end and the loop stops.
        if (description < name || next < description || description + header.n_descsz > notes.size()) {
            return std::nullopt;
        }
        // The name size of 4 counts the terminating zero, which memcmp compares as well.
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
            std::memcmp(notes.data() + name, "GNU", 4) == 0 && header.n_descsz > 0) {
            return hexDigits(notes.data() + description, header.n_descsz);
        }
        at = next;
    }
    return std::nullopt;
}

bool nativeByteOrder(unsigned char encoding) {
    return encoding == (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB);
}

}  // namespace

std::optional<std::string> readGnuBuildID(int descriptor) {
    Elf64_Ehdr file{};
    // The entry size must equal Elf64_Phdr because the table is read straight into an array of
    // them. With 56 bytes per entry, the limit allows 1170 segments.
    if (!readExactly(descriptor, &file, sizeof file, 0) || std::memcmp(file.e_ident, ELFMAG, SELFMAG) != 0 ||
        file.e_ident[EI_CLASS] != ELFCLASS64 || !nativeByteOrder(file.e_ident[EI_DATA]) ||
        file.e_phentsize != sizeof(Elf64_Phdr) || file.e_phnum == 0 ||
        std::size_t{file.e_phnum} * sizeof(Elf64_Phdr) > maximumHeaderBytes) {
        return std::nullopt;
    }
    std::vector<Elf64_Phdr> segments(file.e_phnum);
    if (!readExactly(descriptor, segments.data(), segments.size() * sizeof(Elf64_Phdr), file.e_phoff)) {
        return std::nullopt;
    }
    for (const Elf64_Phdr& segment : segments) {
        // The size is tested before the buffer is allocated, so a header cannot ask for a huge
        // one. An oversized segment is skipped, but one that cannot be read ends the search.
        if (segment.p_type != PT_NOTE || segment.p_filesz == 0 || segment.p_filesz > maximumNoteBytes) {
            continue;
        }
        std::vector<unsigned char> notes(segment.p_filesz);
        if (!readExactly(descriptor, notes.data(), notes.size(), segment.p_offset)) {
            return std::nullopt;
        }
        // Notes are padded to four bytes, except in segments aligned to eight (GNU property notes).
        if (std::optional<std::string> id = buildIDAmongNotes(notes, segment.p_align == 8 ? 8 : 4)) {
            return id;
        }
    }
    return std::nullopt;
}

}  // namespace vek
