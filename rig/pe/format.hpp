// The PE/COFF on-disk records the loader reads, named as in the format. They
// are read only through View::read (bounds-checked, copied out), never cast
// over the file's bytes. Little-endian, as the rig's own machines are.
#pragma once

#include <bit>
#include <cstdint>

namespace rig::pe {

static_assert(std::endian::native == std::endian::little, "the records are read as stored: little-endian");

// ImageFileHeader::Characteristics
inline constexpr uint16_t kImageFileRelocsStripped = 0x0001;
inline constexpr uint16_t kImageFileDll = 0x2000;

// An import lookup entry with this bit holds an ordinal in its low 16 bits, not a hint/name RVA.
inline constexpr uint32_t kImageOrdinalFlag32 = 0x80000000;

// ImageSectionHeader::Characteristics: the access rights the section is mapped with.
inline constexpr uint32_t kImageScnMemExecute = 0x20000000;
inline constexpr uint32_t kImageScnMemRead = 0x40000000;
inline constexpr uint32_t kImageScnMemWrite = 0x80000000;

// ImageResourceDirectoryEntry: the high bit of Name and of OffsetToData, and what the rest holds.
inline constexpr uint32_t kImageResourceNameIsString = 0x80000000;
inline constexpr uint32_t kImageResourceDataIsDirectory = 0x80000000;
inline constexpr uint32_t kImageResourceOffsetMask = 0x7FFFFFFF;

#pragma pack(push, 1)

struct ImageDosHeader {  // the part the loader needs
    uint16_t e_magic;    // "MZ"
    uint8_t e_unused[58];
    uint32_t e_lfanew;  // file offset of the PE signature
};

struct ImageFileHeader {
    uint16_t Machine;
    uint16_t NumberOfSections;
    uint32_t TimeDateStamp;
    uint32_t PointerToSymbolTable;
    uint32_t NumberOfSymbols;
    uint16_t SizeOfOptionalHeader;
    uint16_t Characteristics;
};

struct ImageDataDirectory {
    uint32_t VirtualAddress;
    uint32_t Size;
};

// PE32; NumberOfRvaAndSizes data directories follow it.
struct ImageOptionalHeader32 {
    uint16_t Magic;
    uint8_t MajorLinkerVersion, MinorLinkerVersion;
    uint32_t SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData;
    uint32_t AddressOfEntryPoint, BaseOfCode, BaseOfData, ImageBase;
    uint32_t SectionAlignment, FileAlignment;
    uint16_t MajorOperatingSystemVersion, MinorOperatingSystemVersion;
    uint16_t MajorImageVersion, MinorImageVersion;
    uint16_t MajorSubsystemVersion, MinorSubsystemVersion;
    uint32_t Win32VersionValue, SizeOfImage, SizeOfHeaders, CheckSum;
    uint16_t Subsystem, DllCharacteristics;
    uint32_t SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
    uint32_t LoaderFlags, NumberOfRvaAndSizes;
};

struct ImageSectionHeader {
    char Name[8];
    uint32_t VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData;
    uint32_t PointerToRelocations, PointerToLinenumbers;
    uint16_t NumberOfRelocations, NumberOfLinenumbers;
    uint32_t Characteristics;
};

struct ImageImportDescriptor {
    uint32_t OriginalFirstThunk;  // the import lookup table
    uint32_t TimeDateStamp, ForwarderChain;
    uint32_t Name;        // the DLL's name
    uint32_t FirstThunk;  // the import address table
};

struct ImageExportDirectory {
    uint32_t Characteristics, TimeDateStamp;
    uint16_t MajorVersion, MinorVersion;
    uint32_t Name, Base, NumberOfFunctions, NumberOfNames;
    uint32_t AddressOfFunctions, AddressOfNames, AddressOfNameOrdinals;
};

struct ImageBaseRelocation {  // a block of 16-bit entries follows, up to SizeOfBlock
    uint32_t VirtualAddress;  // the page the entries' 12-bit offsets count from
    uint32_t SizeOfBlock;     // this header included
};

// A level of the type / name / language tree; its entries follow it, the named ones first.
struct ImageResourceDirectory {
    uint32_t Characteristics, TimeDateStamp;
    uint16_t MajorVersion, MinorVersion;
    uint16_t NumberOfNamedEntries, NumberOfIdEntries;
};

struct ImageResourceDirectoryEntry {
    uint32_t Name;          // high bit set: offset of a counted UTF-16 name; else the id
    uint32_t OffsetToData;  // high bit set: offset of a subdirectory; else of a data entry
};

struct ImageResourceDataEntry {
    uint32_t OffsetToData;  // an RVA, not an offset in the resource directory
    uint32_t Size, CodePage, Reserved;
};

// BITMAPCOREHEADER and BITMAPINFOHEADER, the two headers a bitmap resource opens with.
struct BitmapCoreHeader {
    uint32_t bcSize;
    uint16_t bcWidth, bcHeight, bcPlanes, bcBitCount;
};

struct BitmapInfoHeader {
    uint32_t biSize;
    int32_t biWidth, biHeight;
    uint16_t biPlanes, biBitCount;
    uint32_t biCompression, biSizeImage;
    int32_t biXPelsPerMeter, biYPelsPerMeter;
    uint32_t biClrUsed, biClrImportant;
};

// Every block of the version resource (VS_VERSIONINFO, StringFileInfo, StringTable, String,
// VarFileInfo, Var) opens with these three words, then its NUL-terminated UTF-16 key.
struct VsVersionBlockHeader {
    uint16_t wLength, wValueLength, wType;
};

struct VsFixedFileInfo {
    uint32_t dwSignature;  // 0xFEEF04BD
    uint32_t dwStrucVersion;
    uint32_t dwFileVersionMS, dwFileVersionLS, dwProductVersionMS, dwProductVersionLS;
    uint32_t dwFileFlagsMask, dwFileFlags, dwFileOS, dwFileType, dwFileSubtype;
    uint32_t dwFileDateMS, dwFileDateLS;
};

#pragma pack(pop)

static_assert(sizeof(ImageDosHeader) == 64);
static_assert(sizeof(ImageFileHeader) == 20);
static_assert(sizeof(ImageDataDirectory) == 8);
static_assert(sizeof(ImageOptionalHeader32) == 96);
static_assert(sizeof(ImageSectionHeader) == 40);
static_assert(sizeof(ImageImportDescriptor) == 20);
static_assert(sizeof(ImageExportDirectory) == 40);
static_assert(sizeof(ImageBaseRelocation) == 8);
static_assert(sizeof(ImageResourceDirectory) == 16);
static_assert(sizeof(ImageResourceDirectoryEntry) == 8);
static_assert(sizeof(ImageResourceDataEntry) == 16);
static_assert(sizeof(BitmapCoreHeader) == 12);
static_assert(sizeof(BitmapInfoHeader) == 40);
static_assert(sizeof(VsVersionBlockHeader) == 6);
static_assert(sizeof(VsFixedFileInfo) == 52);

}  // namespace rig::pe
