/*
 * Builds small ELF images in memory, writes each to a temporary file and checks what
 * readGnuBuildID finds through an open descriptor. Notes are serialised first, then wrapped in
 * segments behind an ELF header and program headers. Damaged variants are made by patching or
 * cutting a good image, so each differs from it in one respect. A last test reads the running
 * program itself.
 */
#include "base/elf_build_id.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "temporary_directory.h"

namespace vek {
namespace {

// A minimal 64-bit ELF file: its header, one program header per note segment, and the segments.
struct Note {
    std::string name;  // with its terminating zero
    std::uint32_t type;
    std::string description;
};

// Rounds the size up to a multiple of the alignment and fills with zeros: 10 bytes at alignment 4
// become 12, while a size that already fits, or zero, stays as it is.
std::string padded(std::string bytes, std::size_t alignment) {
    bytes.resize((bytes.size() + alignment - 1) / alignment * alignment, '\0');
    return bytes;
}

std::string noteBytes(const std::vector<Note>& notes, std::size_t alignment) {
    std::string bytes;
    for (const Note& note : notes) {
        // The header records the sizes without padding, so a reader has to round them up itself to
        // find the next field.
        Elf64_Nhdr header{static_cast<Elf64_Word>(note.name.size()),
                          static_cast<Elf64_Word>(note.description.size()), note.type};
        bytes.append(reinterpret_cast<const char*>(&header), sizeof header);
        bytes += padded(note.name, alignment) + padded(note.description, alignment);
    }
    return bytes;
}

std::string elfFile(const std::vector<std::pair<std::string, std::size_t>>& segments) {
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_X86_64;
    header.e_phoff = sizeof header;
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = static_cast<Elf64_Half>(segments.size());
    std::string file(reinterpret_cast<const char*>(&header), sizeof header);
    // Segment contents start behind the header and all program headers, so the full number of
    // segments must be counted before the first offset is written. With one segment that is 64 +
    // 56 = 120.
    std::size_t offset = sizeof header + segments.size() * sizeof(Elf64_Phdr);
    std::string contents;
    for (const auto& [bytes, alignment] : segments) {
        Elf64_Phdr segment{};
        segment.p_type = PT_NOTE;
        // Adds the contents gathered so far, so each segment starts right where the previous one
        // ends.
        segment.p_offset = offset + contents.size();
        segment.p_filesz = bytes.size();
        segment.p_align = alignment;
        file.append(reinterpret_cast<const char*>(&segment), sizeof segment);
        contents += bytes;
    }
    return file + contents;
}

const std::string id("\x01\x23\x45\x67\x89\xab\xcd\xef\x10\x32", 10);
const std::string idHex = "0123456789abcdef1032";
// The explicit length of 4 keeps the terminating zero, which is part of a note's name and counted
// in its size.
const Note buildID{std::string("GNU\0", 4), NT_GNU_BUILD_ID, id};
const Note property{std::string("GNU\0", 4), NT_GNU_PROPERTY_TYPE_0, std::string(16, '\x7f')};
// Has the same type number as the build id but another vendor's name, so a reader that looked only
// at the type would return the wrong bytes.
const Note otherVendor{std::string("Xen\0", 4), NT_GNU_BUILD_ID, std::string(20, '\x55')};

TEST(ElfBuildID, FoundOnlyInAWellFormedNote) {
    struct Case {
        const char* what;
        std::string file;
        std::optional<std::string> expected;
    };
    std::string good = elfFile({{noteBytes({buildID}, 4), 4}});
    std::string notElf = good;
    notElf[1] = 'X';
    std::string thirtyTwoBit = good;
    thirtyTwoBit[EI_CLASS] = ELFCLASS32;
    std::string overlong = elfFile({{noteBytes({buildID}, 4), 4}});
    // The description claims more bytes than its segment holds.
    Elf64_Word huge = 4096;
    // Skips the ELF header, the single program header and the 4-byte name size, which lands on the
    // description size of the first note. It now claims 4096 bytes where 10 follow.
    std::memcpy(overlong.data() + sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr) + 4, &huge, sizeof huge);
    const Case cases[] = {
        {"the build id note", good, idHex},
        {"after another note of the segment", elfFile({{noteBytes({otherVendor, buildID}, 4), 4}}), idHex},
        {"in the second segment, after eight-aligned properties",
         elfFile({{noteBytes({property}, 8), 8}, {noteBytes({buildID}, 4), 4}}), idHex},
        {"no build id note", elfFile({{noteBytes({property, otherVendor}, 4), 4}}), std::nullopt},
        {"not an ELF file", notElf, std::nullopt},
        {"a 32-bit ELF file", thirtyTwoBit, std::nullopt},
        {"a note that runs past its segment", overlong, std::nullopt},
        {"cut inside the program headers", good.substr(0, sizeof(Elf64_Ehdr) + 10), std::nullopt},
        {"cut inside the header", good.substr(0, 20), std::nullopt},
        {"empty", "", std::nullopt},
    };
    TemporaryDirectory folder;
    for (const Case& entry : cases) {
        std::string path = (folder.path() / "program").string();
        // The same path serves every case, and truncation keeps the tail of a longer image out of
        // a shorter one.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << entry.file;
        int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);
        EXPECT_EQ(readGnuBuildID(descriptor), entry.expected) << entry.what;
        // The descriptor was just opened at offset 0, so any other position would mean that the
        // lookup had moved it.
        EXPECT_EQ(::lseek(descriptor, 0, SEEK_CUR), 0) << entry.what << ": the offset is left alone";
        ::close(descriptor);
    }
}

TEST(ElfBuildID, TheRunningProgramHasOne) {
    int descriptor = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    std::optional<std::string> found = readGnuBuildID(descriptor);
    ::close(descriptor);
    // Stops the test here when nothing was found, since the lines below dereference the result.
    ASSERT_TRUE(found) << "the toolchain links with --build-id";
    // Two hex digits stand for one byte, so this asks for at least 8 bytes.
    EXPECT_GE(found->size(), 16u);
    EXPECT_EQ(found->find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace vek
