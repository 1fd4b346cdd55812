// The DWARF codes (versions 2 to 5, and the GNU extensions g++ emits) that symbolisation reads.
#pragma once

#include <cstdint>

namespace svc::debuginfo {

// Tags.
inline constexpr std::uint64_t kTagClassType = 0x02;
inline constexpr std::uint64_t kTagEnumerationType = 0x04;
inline constexpr std::uint64_t kTagLexicalBlock = 0x0b;
inline constexpr std::uint64_t kTagStructureType = 0x13;
inline constexpr std::uint64_t kTagUnionType = 0x17;
// Codes are unique only within their group: 0x11 is also kAtLowPc and kFormRef1. All three have
// the same C++ type, so the compiler will not catch a mix-up.
inline constexpr std::uint64_t kTagCompileUnit = 0x11;
inline constexpr std::uint64_t kTagInlinedSubroutine = 0x1d;
inline constexpr std::uint64_t kTagSubprogram = 0x2e;
// The root of a unit whose entries are imported by other units.
inline constexpr std::uint64_t kTagPartialUnit = 0x3c;

// Attributes.
inline constexpr std::uint64_t kAtSibling = 0x01;
inline constexpr std::uint64_t kAtName = 0x03;
// A unit's offset in .debug_line, where its line table header starts.
inline constexpr std::uint64_t kAtStmtList = 0x10;
inline constexpr std::uint64_t kAtLowPc = 0x11;
// An address, or from version 4 also a constant counted from kAtLowPc: low 0x1000 with constant
// 0x20 ends at 0x1020. The form tells which.
inline constexpr std::uint64_t kAtHighPc = 0x12;
inline constexpr std::uint64_t kAtCompDir = 0x1b;
inline constexpr std::uint64_t kAtAbstractOrigin = 0x31;
// Leads from a definition to its earlier declaration, which may be the one that carries the name.
inline constexpr std::uint64_t kAtDeclarationOfDefinition = 0x47;
inline constexpr std::uint64_t kAtRanges = 0x55;
// An index in the unit's line table files, naming where an inlined call was made.
inline constexpr std::uint64_t kAtCallFile = 0x58;
inline constexpr std::uint64_t kAtCallLine = 0x59;
inline constexpr std::uint64_t kAtLinkageName = 0x6e;
// Indexed strings need this base, yet it may come after them in the same entry.
inline constexpr std::uint64_t kAtStrOffsetsBase = 0x72;
inline constexpr std::uint64_t kAtAddrBase = 0x73;
inline constexpr std::uint64_t kAtRnglistsBase = 0x74;
// A vendor code with the meaning of kAtLinkageName.
inline constexpr std::uint64_t kAtMipsLinkageName = 0x2007;

// Forms.
inline constexpr std::uint64_t kFormAddr = 0x01;
// The number in a block form's name is the width of its length field, not of its content;
// kFormBlock has a LEB128 length.
inline constexpr std::uint64_t kFormBlock2 = 0x03;
inline constexpr std::uint64_t kFormBlock4 = 0x04;
inline constexpr std::uint64_t kFormData2 = 0x05;
inline constexpr std::uint64_t kFormData4 = 0x06;
inline constexpr std::uint64_t kFormData8 = 0x07;
inline constexpr std::uint64_t kFormString = 0x08;
inline constexpr std::uint64_t kFormBlock = 0x09;
inline constexpr std::uint64_t kFormBlock1 = 0x0a;
inline constexpr std::uint64_t kFormData1 = 0x0b;
inline constexpr std::uint64_t kFormFlag = 0x0c;
inline constexpr std::uint64_t kFormSdata = 0x0d;
inline constexpr std::uint64_t kFormStrp = 0x0e;
inline constexpr std::uint64_t kFormUdata = 0x0f;
// Counted from the start of .debug_info, while kFormRef1 to kFormRefUdata count from the start of
// the unit. Version 2 gives it the width of an address, later versions that of a section offset.
inline constexpr std::uint64_t kFormRefAddr = 0x10;
inline constexpr std::uint64_t kFormRef1 = 0x11;
inline constexpr std::uint64_t kFormRef2 = 0x12;
inline constexpr std::uint64_t kFormRef4 = 0x13;
inline constexpr std::uint64_t kFormRef8 = 0x14;
inline constexpr std::uint64_t kFormRefUdata = 0x15;
// The real form precedes the value in the data as a LEB128 number.
inline constexpr std::uint64_t kFormIndirect = 0x16;
inline constexpr std::uint64_t kFormSecOffset = 0x17;
inline constexpr std::uint64_t kFormExprloc = 0x18;
// Takes no bytes in the entry: its presence is the value.
inline constexpr std::uint64_t kFormFlagPresent = 0x19;
inline constexpr std::uint64_t kFormStrx = 0x1a;
inline constexpr std::uint64_t kFormAddrx = 0x1b;
inline constexpr std::uint64_t kFormRefSup4 = 0x1c;
inline constexpr std::uint64_t kFormStrpSup = 0x1d;
inline constexpr std::uint64_t kFormData16 = 0x1e;
inline constexpr std::uint64_t kFormLineStrp = 0x1f;
// An 8-byte type signature to be matched, not an offset.
inline constexpr std::uint64_t kFormRefSig8 = 0x20;
// The value sits in the abbreviation, so the entry itself holds no bytes for it.
inline constexpr std::uint64_t kFormImplicitConst = 0x21;
inline constexpr std::uint64_t kFormLoclistx = 0x22;
inline constexpr std::uint64_t kFormRnglistx = 0x23;
inline constexpr std::uint64_t kFormRefSup8 = 0x24;
inline constexpr std::uint64_t kFormStrx1 = 0x25;
inline constexpr std::uint64_t kFormStrx2 = 0x26;
// Three bytes wide, which no standard integer type matches; Cursor::Unsigned(3) reads such a
// number.
inline constexpr std::uint64_t kFormStrx3 = 0x27;
inline constexpr std::uint64_t kFormStrx4 = 0x28;
inline constexpr std::uint64_t kFormAddrx1 = 0x29;
inline constexpr std::uint64_t kFormAddrx2 = 0x2a;
inline constexpr std::uint64_t kFormAddrx3 = 0x2b;
inline constexpr std::uint64_t kFormAddrx4 = 0x2c;
inline constexpr std::uint64_t kFormGnuAddrIndex = 0x1f01;
inline constexpr std::uint64_t kFormGnuStrIndex = 0x1f02;
inline constexpr std::uint64_t kFormGnuRefAlt = 0x1f20;
inline constexpr std::uint64_t kFormGnuStrpAlt = 0x1f21;

// Unit types (DWARF 5).
inline constexpr std::uint8_t kUnitCompile = 0x01;
// Unit types differ in header length: a type unit adds a signature and a type offset before its
// first entry.
inline constexpr std::uint8_t kUnitType = 0x02;
inline constexpr std::uint8_t kUnitPartial = 0x03;
inline constexpr std::uint8_t kUnitSkeleton = 0x04;
inline constexpr std::uint8_t kUnitSplitCompile = 0x05;
inline constexpr std::uint8_t kUnitSplitType = 0x06;

// Range list entries (DWARF 5).
inline constexpr std::uint8_t kRleEndOfList = 0x00;
inline constexpr std::uint8_t kRleBaseAddressx = 0x01;
inline constexpr std::uint8_t kRleStartxEndx = 0x02;
inline constexpr std::uint8_t kRleStartxLength = 0x03;
// Both numbers are added to the current base address: base 0x1000 with the pair 0x10, 0x20 covers
// [0x1010, 0x1020).
inline constexpr std::uint8_t kRleOffsetPair = 0x04;
inline constexpr std::uint8_t kRleBaseAddress = 0x05;
inline constexpr std::uint8_t kRleStartEnd = 0x06;
inline constexpr std::uint8_t kRleStartLength = 0x07;

// Line number program.
inline constexpr std::uint8_t kLnsCopy = 0x01;
inline constexpr std::uint8_t kLnsAdvancePc = 0x02;
inline constexpr std::uint8_t kLnsAdvanceLine = 0x03;
inline constexpr std::uint8_t kLnsSetFile = 0x04;
inline constexpr std::uint8_t kLnsConstAddPc = 0x08;
inline constexpr std::uint8_t kLnsFixedAdvancePc = 0x09;
// Extended codes follow a 0 byte and a length, so they may repeat standard ones: this equals
// kLnsCopy.
inline constexpr std::uint8_t kLneEndSequence = 0x01;
inline constexpr std::uint8_t kLneSetAddress = 0x02;
inline constexpr std::uint64_t kLnctPath = 0x1;
inline constexpr std::uint64_t kLnctDirectoryIndex = 0x2;

}  // namespace svc::debuginfo
