/*
 * Expands Go-style format strings and quotes text for output. Format walks the format string,
 * copies literal text and turns each directive into a Flags value plus one verb, then hands the
 * argument to Printer. Printer picks a formatter by the type held in the Arg and appends to the
 * caller's string. A mismatch between verb and argument becomes text such as "%!d(string=x)"
 * rather than an error. Text is handled as UTF-8 throughout: the decoder accepts broken bytes, and
 * IsPrint decides which characters are shown and which are escaped.
 */
#include "service/logger/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace svc::logger {
namespace format_internal {
namespace {

// Doubles as the decoder's error mark, so a caller must also look at the size: size 1 means a
// broken byte, size 3 means the text really holds U+FFFD.
constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;
// Index 16 holds the letter of the hex prefix, so digits[16] gives "x" or "X" in the same case as
// the digits around it.
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";

// Code point ranges above U+007F of the Unicode categories L, M, N, P and S (Unicode 14), the
// characters Go counts as printable. Generated from the Unicode character database.
constexpr std::pair<char32_t, char32_t> kPrintable[] = {
    {0xA1, 0xAC},       {0xAE, 0x377},      {0x37A, 0x37F},     {0x384, 0x38A},
    {0x38C, 0x38C},     {0x38E, 0x3A1},     {0x3A3, 0x52F},     {0x531, 0x556},
    {0x559, 0x58A},     {0x58D, 0x58F},     {0x591, 0x5C7},     {0x5D0, 0x5EA},
    {0x5EF, 0x5F4},     {0x606, 0x61B},     {0x61D, 0x6DC},     {0x6DE, 0x70D},
    {0x710, 0x74A},     {0x74D, 0x7B1},     {0x7C0, 0x7FA},     {0x7FD, 0x82D},
    {0x830, 0x83E},     {0x840, 0x85B},     {0x85E, 0x85E},     {0x860, 0x86A},
    {0x870, 0x88E},     {0x898, 0x8E1},     {0x8E3, 0x983},     {0x985, 0x98C},
    {0x98F, 0x990},     {0x993, 0x9A8},     {0x9AA, 0x9B0},     {0x9B2, 0x9B2},
    {0x9B6, 0x9B9},     {0x9BC, 0x9C4},     {0x9C7, 0x9C8},     {0x9CB, 0x9CE},
    {0x9D7, 0x9D7},     {0x9DC, 0x9DD},     {0x9DF, 0x9E3},     {0x9E6, 0x9FE},
    {0xA01, 0xA03},     {0xA05, 0xA0A},     {0xA0F, 0xA10},     {0xA13, 0xA28},
    {0xA2A, 0xA30},     {0xA32, 0xA33},     {0xA35, 0xA36},     {0xA38, 0xA39},
    {0xA3C, 0xA3C},     {0xA3E, 0xA42},     {0xA47, 0xA48},     {0xA4B, 0xA4D},
    {0xA51, 0xA51},     {0xA59, 0xA5C},     {0xA5E, 0xA5E},     {0xA66, 0xA76},
    {0xA81, 0xA83},     {0xA85, 0xA8D},     {0xA8F, 0xA91},     {0xA93, 0xAA8},
    {0xAAA, 0xAB0},     {0xAB2, 0xAB3},     {0xAB5, 0xAB9},     {0xABC, 0xAC5},
    {0xAC7, 0xAC9},     {0xACB, 0xACD},     {0xAD0, 0xAD0},     {0xAE0, 0xAE3},
    {0xAE6, 0xAF1},     {0xAF9, 0xAFF},     {0xB01, 0xB03},     {0xB05, 0xB0C},
    {0xB0F, 0xB10},     {0xB13, 0xB28},     {0xB2A, 0xB30},     {0xB32, 0xB33},
    {0xB35, 0xB39},     {0xB3C, 0xB44},     {0xB47, 0xB48},     {0xB4B, 0xB4D},
    {0xB55, 0xB57},     {0xB5C, 0xB5D},     {0xB5F, 0xB63},     {0xB66, 0xB77},
    {0xB82, 0xB83},     {0xB85, 0xB8A},     {0xB8E, 0xB90},     {0xB92, 0xB95},
    {0xB99, 0xB9A},     {0xB9C, 0xB9C},     {0xB9E, 0xB9F},     {0xBA3, 0xBA4},
    {0xBA8, 0xBAA},     {0xBAE, 0xBB9},     {0xBBE, 0xBC2},     {0xBC6, 0xBC8},
    {0xBCA, 0xBCD},     {0xBD0, 0xBD0},     {0xBD7, 0xBD7},     {0xBE6, 0xBFA},
    {0xC00, 0xC0C},     {0xC0E, 0xC10},     {0xC12, 0xC28},     {0xC2A, 0xC39},
    {0xC3C, 0xC44},     {0xC46, 0xC48},     {0xC4A, 0xC4D},     {0xC55, 0xC56},
    {0xC58, 0xC5A},     {0xC5D, 0xC5D},     {0xC60, 0xC63},     {0xC66, 0xC6F},
    {0xC77, 0xC8C},     {0xC8E, 0xC90},     {0xC92, 0xCA8},     {0xCAA, 0xCB3},
    {0xCB5, 0xCB9},     {0xCBC, 0xCC4},     {0xCC6, 0xCC8},     {0xCCA, 0xCCD},
    {0xCD5, 0xCD6},     {0xCDD, 0xCDE},     {0xCE0, 0xCE3},     {0xCE6, 0xCEF},
    {0xCF1, 0xCF2},     {0xD00, 0xD0C},     {0xD0E, 0xD10},     {0xD12, 0xD44},
    {0xD46, 0xD48},     {0xD4A, 0xD4F},     {0xD54, 0xD63},     {0xD66, 0xD7F},
    {0xD81, 0xD83},     {0xD85, 0xD96},     {0xD9A, 0xDB1},     {0xDB3, 0xDBB},
    {0xDBD, 0xDBD},     {0xDC0, 0xDC6},     {0xDCA, 0xDCA},     {0xDCF, 0xDD4},
    {0xDD6, 0xDD6},     {0xDD8, 0xDDF},     {0xDE6, 0xDEF},     {0xDF2, 0xDF4},
    {0xE01, 0xE3A},     {0xE3F, 0xE5B},     {0xE81, 0xE82},     {0xE84, 0xE84},
    {0xE86, 0xE8A},     {0xE8C, 0xEA3},     {0xEA5, 0xEA5},     {0xEA7, 0xEBD},
    {0xEC0, 0xEC4},     {0xEC6, 0xEC6},     {0xEC8, 0xECD},     {0xED0, 0xED9},
    {0xEDC, 0xEDF},     {0xF00, 0xF47},     {0xF49, 0xF6C},     {0xF71, 0xF97},
    {0xF99, 0xFBC},     {0xFBE, 0xFCC},     {0xFCE, 0xFDA},     {0x1000, 0x10C5},
    {0x10C7, 0x10C7},   {0x10CD, 0x10CD},   {0x10D0, 0x1248},   {0x124A, 0x124D},
    {0x1250, 0x1256},   {0x1258, 0x1258},   {0x125A, 0x125D},   {0x1260, 0x1288},
    {0x128A, 0x128D},   {0x1290, 0x12B0},   {0x12B2, 0x12B5},   {0x12B8, 0x12BE},
    {0x12C0, 0x12C0},   {0x12C2, 0x12C5},   {0x12C8, 0x12D6},   {0x12D8, 0x1310},
    {0x1312, 0x1315},   {0x1318, 0x135A},   {0x135D, 0x137C},   {0x1380, 0x1399},
    {0x13A0, 0x13F5},   {0x13F8, 0x13FD},   {0x1400, 0x167F},   {0x1681, 0x169C},
    {0x16A0, 0x16F8},   {0x1700, 0x1715},   {0x171F, 0x1736},   {0x1740, 0x1753},
    {0x1760, 0x176C},   {0x176E, 0x1770},   {0x1772, 0x1773},   {0x1780, 0x17DD},
    {0x17E0, 0x17E9},   {0x17F0, 0x17F9},   {0x1800, 0x180D},   {0x180F, 0x1819},
    {0x1820, 0x1878},   {0x1880, 0x18AA},   {0x18B0, 0x18F5},   {0x1900, 0x191E},
    {0x1920, 0x192B},   {0x1930, 0x193B},   {0x1940, 0x1940},   {0x1944, 0x196D},
    {0x1970, 0x1974},   {0x1980, 0x19AB},   {0x19B0, 0x19C9},   {0x19D0, 0x19DA},
    {0x19DE, 0x1A1B},   {0x1A1E, 0x1A5E},   {0x1A60, 0x1A7C},   {0x1A7F, 0x1A89},
    {0x1A90, 0x1A99},   {0x1AA0, 0x1AAD},   {0x1AB0, 0x1ACE},   {0x1B00, 0x1B4C},
    {0x1B50, 0x1B7E},   {0x1B80, 0x1BF3},   {0x1BFC, 0x1C37},   {0x1C3B, 0x1C49},
    {0x1C4D, 0x1C88},   {0x1C90, 0x1CBA},   {0x1CBD, 0x1CC7},   {0x1CD0, 0x1CFA},
    {0x1D00, 0x1F15},   {0x1F18, 0x1F1D},   {0x1F20, 0x1F45},   {0x1F48, 0x1F4D},
    {0x1F50, 0x1F57},   {0x1F59, 0x1F59},   {0x1F5B, 0x1F5B},   {0x1F5D, 0x1F5D},
    {0x1F5F, 0x1F7D},   {0x1F80, 0x1FB4},   {0x1FB6, 0x1FC4},   {0x1FC6, 0x1FD3},
    {0x1FD6, 0x1FDB},   {0x1FDD, 0x1FEF},   {0x1FF2, 0x1FF4},   {0x1FF6, 0x1FFE},
    {0x2010, 0x2027},   {0x2030, 0x205E},   {0x2070, 0x2071},   {0x2074, 0x208E},
    {0x2090, 0x209C},   {0x20A0, 0x20C0},   {0x20D0, 0x20F0},   {0x2100, 0x218B},
    {0x2190, 0x2426},   {0x2440, 0x244A},   {0x2460, 0x2B73},   {0x2B76, 0x2B95},
    {0x2B97, 0x2CF3},   {0x2CF9, 0x2D25},   {0x2D27, 0x2D27},   {0x2D2D, 0x2D2D},
    {0x2D30, 0x2D67},   {0x2D6F, 0x2D70},   {0x2D7F, 0x2D96},   {0x2DA0, 0x2DA6},
    {0x2DA8, 0x2DAE},   {0x2DB0, 0x2DB6},   {0x2DB8, 0x2DBE},   {0x2DC0, 0x2DC6},
    {0x2DC8, 0x2DCE},   {0x2DD0, 0x2DD6},   {0x2DD8, 0x2DDE},   {0x2DE0, 0x2E5D},
    {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x2FF0, 0x2FFB},
    {0x3001, 0x303F},   {0x3041, 0x3096},   {0x3099, 0x30FF},   {0x3105, 0x312F},
    {0x3131, 0x318E},   {0x3190, 0x31E3},   {0x31F0, 0x321E},   {0x3220, 0xA48C},
    {0xA490, 0xA4C6},   {0xA4D0, 0xA62B},   {0xA640, 0xA6F7},   {0xA700, 0xA7CA},
    {0xA7D0, 0xA7D1},   {0xA7D3, 0xA7D3},   {0xA7D5, 0xA7D9},   {0xA7F2, 0xA82C},
    {0xA830, 0xA839},   {0xA840, 0xA877},   {0xA880, 0xA8C5},   {0xA8CE, 0xA8D9},
    {0xA8E0, 0xA953},   {0xA95F, 0xA97C},   {0xA980, 0xA9CD},   {0xA9CF, 0xA9D9},
    {0xA9DE, 0xA9FE},   {0xAA00, 0xAA36},   {0xAA40, 0xAA4D},   {0xAA50, 0xAA59},
    {0xAA5C, 0xAAC2},   {0xAADB, 0xAAF6},   {0xAB01, 0xAB06},   {0xAB09, 0xAB0E},
    {0xAB11, 0xAB16},   {0xAB20, 0xAB26},   {0xAB28, 0xAB2E},   {0xAB30, 0xAB6B},
    {0xAB70, 0xABED},   {0xABF0, 0xABF9},   {0xAC00, 0xD7A3},   {0xD7B0, 0xD7C6},
    {0xD7CB, 0xD7FB},   {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},   {0xFB00, 0xFB06},
    {0xFB13, 0xFB17},   {0xFB1D, 0xFB36},   {0xFB38, 0xFB3C},   {0xFB3E, 0xFB3E},
    {0xFB40, 0xFB41},   {0xFB43, 0xFB44},   {0xFB46, 0xFBC2},   {0xFBD3, 0xFD8F},
    {0xFD92, 0xFDC7},   {0xFDCF, 0xFDCF},   {0xFDF0, 0xFE19},   {0xFE20, 0xFE52},
    {0xFE54, 0xFE66},   {0xFE68, 0xFE6B},   {0xFE70, 0xFE74},   {0xFE76, 0xFEFC},
    {0xFF01, 0xFFBE},   {0xFFC2, 0xFFC7},   {0xFFCA, 0xFFCF},   {0xFFD2, 0xFFD7},
    {0xFFDA, 0xFFDC},   {0xFFE0, 0xFFE6},   {0xFFE8, 0xFFEE},   {0xFFFC, 0xFFFD},
    {0x10000, 0x1000B}, {0x1000D, 0x10026}, {0x10028, 0x1003A}, {0x1003C, 0x1003D},
    {0x1003F, 0x1004D}, {0x10050, 0x1005D}, {0x10080, 0x100FA}, {0x10100, 0x10102},
    {0x10107, 0x10133}, {0x10137, 0x1018E}, {0x10190, 0x1019C}, {0x101A0, 0x101A0},
    {0x101D0, 0x101FD}, {0x10280, 0x1029C}, {0x102A0, 0x102D0}, {0x102E0, 0x102FB},
    {0x10300, 0x10323}, {0x1032D, 0x1034A}, {0x10350, 0x1037A}, {0x10380, 0x1039D},
    {0x1039F, 0x103C3}, {0x103C8, 0x103D5}, {0x10400, 0x1049D}, {0x104A0, 0x104A9},
    {0x104B0, 0x104D3}, {0x104D8, 0x104FB}, {0x10500, 0x10527}, {0x10530, 0x10563},
    {0x1056F, 0x1057A}, {0x1057C, 0x1058A}, {0x1058C, 0x10592}, {0x10594, 0x10595},
    {0x10597, 0x105A1}, {0x105A3, 0x105B1}, {0x105B3, 0x105B9}, {0x105BB, 0x105BC},
    {0x10600, 0x10736}, {0x10740, 0x10755}, {0x10760, 0x10767}, {0x10780, 0x10785},
    {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x10800, 0x10805}, {0x10808, 0x10808},
    {0x1080A, 0x10835}, {0x10837, 0x10838}, {0x1083C, 0x1083C}, {0x1083F, 0x10855},
    {0x10857, 0x1089E}, {0x108A7, 0x108AF}, {0x108E0, 0x108F2}, {0x108F4, 0x108F5},
    {0x108FB, 0x1091B}, {0x1091F, 0x10939}, {0x1093F, 0x1093F}, {0x10980, 0x109B7},
    {0x109BC, 0x109CF}, {0x109D2, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A13},
    {0x10A15, 0x10A17}, {0x10A19, 0x10A35}, {0x10A38, 0x10A3A}, {0x10A3F, 0x10A48},
    {0x10A50, 0x10A58}, {0x10A60, 0x10A9F}, {0x10AC0, 0x10AE6}, {0x10AEB, 0x10AF6},
    {0x10B00, 0x10B35}, {0x10B39, 0x10B55}, {0x10B58, 0x10B72}, {0x10B78, 0x10B91},
    {0x10B99, 0x10B9C}, {0x10BA9, 0x10BAF}, {0x10C00, 0x10C48}, {0x10C80, 0x10CB2},
    {0x10CC0, 0x10CF2}, {0x10CFA, 0x10D27}, {0x10D30, 0x10D39}, {0x10E60, 0x10E7E},
    {0x10E80, 0x10EA9}, {0x10EAB, 0x10EAD}, {0x10EB0, 0x10EB1}, {0x10F00, 0x10F27},
    {0x10F30, 0x10F59}, {0x10F70, 0x10F89}, {0x10FB0, 0x10FCB}, {0x10FE0, 0x10FF6},
    {0x11000, 0x1104D}, {0x11052, 0x11075}, {0x1107F, 0x110BC}, {0x110BE, 0x110C2},
    {0x110D0, 0x110E8}, {0x110F0, 0x110F9}, {0x11100, 0x11134}, {0x11136, 0x11147},
    {0x11150, 0x11176}, {0x11180, 0x111DF}, {0x111E1, 0x111F4}, {0x11200, 0x11211},
    {0x11213, 0x1123E}, {0x11280, 0x11286}, {0x11288, 0x11288}, {0x1128A, 0x1128D},
    {0x1128F, 0x1129D}, {0x1129F, 0x112A9}, {0x112B0, 0x112EA}, {0x112F0, 0x112F9},
    {0x11300, 0x11303}, {0x11305, 0x1130C}, {0x1130F, 0x11310}, {0x11313, 0x11328},
    {0x1132A, 0x11330}, {0x11332, 0x11333}, {0x11335, 0x11339}, {0x1133B, 0x11344},
    {0x11347, 0x11348}, {0x1134B, 0x1134D}, {0x11350, 0x11350}, {0x11357, 0x11357},
    {0x1135D, 0x11363}, {0x11366, 0x1136C}, {0x11370, 0x11374}, {0x11400, 0x1145B},
    {0x1145D, 0x11461}, {0x11480, 0x114C7}, {0x114D0, 0x114D9}, {0x11580, 0x115B5},
    {0x115B8, 0x115DD}, {0x11600, 0x11644}, {0x11650, 0x11659}, {0x11660, 0x1166C},
    {0x11680, 0x116B9}, {0x116C0, 0x116C9}, {0x11700, 0x1171A}, {0x1171D, 0x1172B},
    {0x11730, 0x11746}, {0x11800, 0x1183B}, {0x118A0, 0x118F2}, {0x118FF, 0x11906},
    {0x11909, 0x11909}, {0x1190C, 0x11913}, {0x11915, 0x11916}, {0x11918, 0x11935},
    {0x11937, 0x11938}, {0x1193B, 0x11946}, {0x11950, 0x11959}, {0x119A0, 0x119A7},
    {0x119AA, 0x119D7}, {0x119DA, 0x119E4}, {0x11A00, 0x11A47}, {0x11A50, 0x11AA2},
    {0x11AB0, 0x11AF8}, {0x11C00, 0x11C08}, {0x11C0A, 0x11C36}, {0x11C38, 0x11C45},
    {0x11C50, 0x11C6C}, {0x11C70, 0x11C8F}, {0x11C92, 0x11CA7}, {0x11CA9, 0x11CB6},
    {0x11D00, 0x11D06}, {0x11D08, 0x11D09}, {0x11D0B, 0x11D36}, {0x11D3A, 0x11D3A},
    {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D47}, {0x11D50, 0x11D59}, {0x11D60, 0x11D65},
    {0x11D67, 0x11D68}, {0x11D6A, 0x11D8E}, {0x11D90, 0x11D91}, {0x11D93, 0x11D98},
    {0x11DA0, 0x11DA9}, {0x11EE0, 0x11EF8}, {0x11FB0, 0x11FB0}, {0x11FC0, 0x11FF1},
    {0x11FFF, 0x12399}, {0x12400, 0x1246E}, {0x12470, 0x12474}, {0x12480, 0x12543},
    {0x12F90, 0x12FF2}, {0x13000, 0x1342E}, {0x14400, 0x14646}, {0x16800, 0x16A38},
    {0x16A40, 0x16A5E}, {0x16A60, 0x16A69}, {0x16A6E, 0x16ABE}, {0x16AC0, 0x16AC9},
    {0x16AD0, 0x16AED}, {0x16AF0, 0x16AF5}, {0x16B00, 0x16B45}, {0x16B50, 0x16B59},
    {0x16B5B, 0x16B61}, {0x16B63, 0x16B77}, {0x16B7D, 0x16B8F}, {0x16E40, 0x16E9A},
    {0x16F00, 0x16F4A}, {0x16F4F, 0x16F87}, {0x16F8F, 0x16F9F}, {0x16FE0, 0x16FE4},
    {0x16FF0, 0x16FF1}, {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08},
    {0x1AFF0, 0x1AFF3}, {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122},
    {0x1B150, 0x1B152}, {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1BC00, 0x1BC6A},
    {0x1BC70, 0x1BC7C}, {0x1BC80, 0x1BC88}, {0x1BC90, 0x1BC99}, {0x1BC9C, 0x1BC9F},
    {0x1CF00, 0x1CF2D}, {0x1CF30, 0x1CF46}, {0x1CF50, 0x1CFC3}, {0x1D000, 0x1D0F5},
    {0x1D100, 0x1D126}, {0x1D129, 0x1D172}, {0x1D17B, 0x1D1EA}, {0x1D200, 0x1D245},
    {0x1D2E0, 0x1D2F3}, {0x1D300, 0x1D356}, {0x1D360, 0x1D378}, {0x1D400, 0x1D454},
    {0x1D456, 0x1D49C}, {0x1D49E, 0x1D49F}, {0x1D4A2, 0x1D4A2}, {0x1D4A5, 0x1D4A6},
    {0x1D4A9, 0x1D4AC}, {0x1D4AE, 0x1D4B9}, {0x1D4BB, 0x1D4BB}, {0x1D4BD, 0x1D4C3},
    {0x1D4C5, 0x1D505}, {0x1D507, 0x1D50A}, {0x1D50D, 0x1D514}, {0x1D516, 0x1D51C},
    {0x1D51E, 0x1D539}, {0x1D53B, 0x1D53E}, {0x1D540, 0x1D544}, {0x1D546, 0x1D546},
    {0x1D54A, 0x1D550}, {0x1D552, 0x1D6A5}, {0x1D6A8, 0x1D7CB}, {0x1D7CE, 0x1DA8B},
    {0x1DA9B, 0x1DA9F}, {0x1DAA1, 0x1DAAF}, {0x1DF00, 0x1DF1E}, {0x1E000, 0x1E006},
    {0x1E008, 0x1E018}, {0x1E01B, 0x1E021}, {0x1E023, 0x1E024}, {0x1E026, 0x1E02A},
    {0x1E100, 0x1E12C}, {0x1E130, 0x1E13D}, {0x1E140, 0x1E149}, {0x1E14E, 0x1E14F},
    {0x1E290, 0x1E2AE}, {0x1E2C0, 0x1E2F9}, {0x1E2FF, 0x1E2FF}, {0x1E7E0, 0x1E7E6},
    {0x1E7E8, 0x1E7EB}, {0x1E7ED, 0x1E7EE}, {0x1E7F0, 0x1E7FE}, {0x1E800, 0x1E8C4},
    {0x1E8C7, 0x1E8D6}, {0x1E900, 0x1E94B}, {0x1E950, 0x1E959}, {0x1E95E, 0x1E95F},
    {0x1EC71, 0x1ECB4}, {0x1ED01, 0x1ED3D}, {0x1EE00, 0x1EE03}, {0x1EE05, 0x1EE1F},
    {0x1EE21, 0x1EE22}, {0x1EE24, 0x1EE24}, {0x1EE27, 0x1EE27}, {0x1EE29, 0x1EE32},
    {0x1EE34, 0x1EE37}, {0x1EE39, 0x1EE39}, {0x1EE3B, 0x1EE3B}, {0x1EE42, 0x1EE42},
    {0x1EE47, 0x1EE47}, {0x1EE49, 0x1EE49}, {0x1EE4B, 0x1EE4B}, {0x1EE4D, 0x1EE4F},
    {0x1EE51, 0x1EE52}, {0x1EE54, 0x1EE54}, {0x1EE57, 0x1EE57}, {0x1EE59, 0x1EE59},
    {0x1EE5B, 0x1EE5B}, {0x1EE5D, 0x1EE5D}, {0x1EE5F, 0x1EE5F}, {0x1EE61, 0x1EE62},
    {0x1EE64, 0x1EE64}, {0x1EE67, 0x1EE6A}, {0x1EE6C, 0x1EE72}, {0x1EE74, 0x1EE77},
    {0x1EE79, 0x1EE7C}, {0x1EE7E, 0x1EE7E}, {0x1EE80, 0x1EE89}, {0x1EE8B, 0x1EE9B},
    {0x1EEA1, 0x1EEA3}, {0x1EEA5, 0x1EEA9}, {0x1EEAB, 0x1EEBB}, {0x1EEF0, 0x1EEF1},
    {0x1F000, 0x1F02B}, {0x1F030, 0x1F093}, {0x1F0A0, 0x1F0AE}, {0x1F0B1, 0x1F0BF},
    {0x1F0C1, 0x1F0CF}, {0x1F0D1, 0x1F0F5}, {0x1F100, 0x1F1AD}, {0x1F1E6, 0x1F202},
    {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265},
    {0x1F300, 0x1F6D7}, {0x1F6DD, 0x1F6EC}, {0x1F6F0, 0x1F6FC}, {0x1F700, 0x1F773},
    {0x1F780, 0x1F7D8}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F800, 0x1F80B},
    {0x1F810, 0x1F847}, {0x1F850, 0x1F859}, {0x1F860, 0x1F887}, {0x1F890, 0x1F8AD},
    {0x1F8B0, 0x1F8B1}, {0x1F900, 0x1FA53}, {0x1FA60, 0x1FA6D}, {0x1FA70, 0x1FA74},
    {0x1FA78, 0x1FA7C}, {0x1FA80, 0x1FA86}, {0x1FA90, 0x1FAAC}, {0x1FAB0, 0x1FABA},
    {0x1FAC0, 0x1FAC5}, {0x1FAD0, 0x1FAD9}, {0x1FAE0, 0x1FAE7}, {0x1FAF0, 0x1FAF6},
    {0x1FB00, 0x1FB92}, {0x1FB94, 0x1FBCA}, {0x1FBF0, 0x1FBF9}, {0x20000, 0x2A6DF},
    {0x2A700, 0x2B738}, {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0},
    {0x2F800, 0x2FA1D}, {0x30000, 0x3134A}, {0xE0100, 0xE01EF},
};

// Decodes one code point at s[i] the way Go does: an invalid or truncated sequence yields
// U+FFFD with a size of 1.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  // Reads past the end yield 0, which is never a valid continuation byte. Callers keep i below
  // s.size(); at the end the result would be a code point 0 of size 1.
  const auto byte = [&](std::size_t k) -> unsigned {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
  };
  const unsigned b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  // Bounds for the second byte only. Some lead bytes narrow them: E0 and F0 to refuse overlong
  // forms, ED to refuse the surrogates from U+D800, F4 to refuse values above U+10FFFF.
  unsigned low = 0x80, high = 0xBF;
  std::size_t length;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    // A stray continuation byte (80 to BF), C0, C1 and F5 upwards cannot start a sequence. Size 1
    // lets the caller resume at the very next byte.
    return {kRuneError, 1};
  }
  // The length test comes first, so a sequence cut off by the end of the text counts as one broken
  // byte, and its remaining bytes are decoded again on their own.
  if (i + length > s.size() || byte(i + 1) < low || byte(i + 1) > high) return {kRuneError, 1};
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned b = byte(i + k);
    if (b < 0x80 || b > 0xBF) return {kRuneError, 1};
    // Six payload bits per continuation byte. For E2 82 AC, r starts at 2, becomes 0x82 and then
    // 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, length};
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  // The decoder returns a size of at least 1, so the loop ends for any bytes. A broken byte counts
  // as one code point.
  for (std::size_t i = 0; i < s.size(); i += DecodeRune(s, i).second) ++count;
  return count;
}

// Surrogates are excluded because UTF-8 has no encoding for them.
bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Encodes r as UTF-8 in one to four bytes. An invalid value is replaced first, so the output gains
// a well-formed sequence whatever r is. U+00E9 takes the second branch and gives C3 A9.
void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Writes exactly the given number of digits, highest first, with leading zeros; higher bits of v
// are dropped. With v 0x1B and 2 digits the result is "1b".
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

// One escaped code point of a quoted text (Go's appendEscapedRune).
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // The quote and the backslash must be tested before printability: both are printable and would
  // otherwise go out bare and end or distort the quoted text.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  // The control characters that have a short escape leave here. Those remaining, such as 0x1B, get
  // the \x form below.
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (!ValidRune(r) || r < 0x10000) {
    out += "\\u";
    AppendHex(out, ValidRune(r) ? r : kRuneError, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

// Appends s between two quote characters. The caller chooses the quote, and only that one is
// escaped inside: with '"' a single quote stays bare.
void AppendQuoted(std::string& out, std::string_view s, char quote, bool ascii_only) {
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, size] = DecodeRune(s, i);
    // A broken byte is written as its own value, for instance \xff, so the original bytes can
    // still be recovered. A genuine U+FFFD has size 3 and goes through the normal path.
    if (size == 1 && r == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscapedRune(out, r, quote, ascii_only);
    }
    i += size;
  }
  out += quote;
}

// Go's strconv.CanBackquote: s fits in a raw string literal unchanged.
bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, size] = DecodeRune(s, i);
    i += size;
    // A multi-byte character may stand in a raw string, except the byte order mark U+FEFF.
    if (size > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    // Size is 1 at this point, so this value can only mean a broken byte.
    if (r == kRuneError) return false;
    // Tab is the one control character allowed. A newline makes the text unfit, so it is quoted
    // with escapes instead of being spread over two lines.
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// The state of one directive. Format resets it before reading a directive, and a number counts
// only if its has_ flag is set. For the verb v, Format moves plus and sharp into plus_v and
// sharp_v, so numeric formatting does not see them as sign or prefix requests.
struct Flags {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;   // %+v
  bool sharp_v = false;  // %#v
  bool has_width = false;
  bool has_precision = false;
  int width = 0;
  int precision = 0;
};

// Formats one verb at a time into the output, following Go's fmt package.
class Printer {
 public:
  // Keeps a reference, so the string must outlive the printer. Format also writes to the same
  // string directly between calls, which works because nothing is buffered here.
  explicit Printer(std::string& out) : out_(out) {}

  void PrintArg(const Arg& arg, char32_t verb);
  void BadVerb(char32_t verb, const Arg* arg);
  void WriteTypeAndValue(const Arg& arg);

  // Format fills this in before calling PrintArg. Methods that change it for a nested call put the
  // old value back, since a list applies the same flags to its items in turn.
  Flags flags;

 private:
  // A count of zero or less writes nothing, so callers can pass width minus length without
  // checking it.
  void WritePadding(int n) {
    if (n > 0) out_.append(static_cast<std::size_t>(n), flags.zero ? '0' : ' ');
  }
  // Writes s padded to the width (Go's fmt.pad), counting code points, not bytes.
  void Pad(std::string_view s);
  // Clears the zero flag for one call. It serves content where zeros in front would be wrong, such
  // as "-42" or "+Inf", or where leading zeros have already been added.
  void PadWithoutZeros(std::string_view s) {
    const bool zero = flags.zero;
    flags.zero = false;
    Pad(s);
    flags.zero = zero;
  }
  std::string_view Truncate(std::string_view s) const;

  void FormatBool(bool v, char32_t verb);
  void FormatInteger(std::uint64_t v, bool is_signed, char32_t verb);
  void FormatDigits(std::uint64_t u, bool negative, int base, char32_t verb, const char* digits);
  void FormatFloat(Float v, char32_t verb);
  void FormatFloatWith(double v, bool single, char format, int precision);
  void FormatString(std::string_view s, char32_t verb);
  void FormatHexBytes(std::string_view s, const char* digits);
  void FormatQuoted(std::string_view s);
  void FormatList(const std::vector<std::string>& items, char32_t verb);
  void FormatError(const errors::ErrorValue& error, const Arg& arg, char32_t verb);

  std::string& out_;
};

void Printer::Pad(std::string_view s) {
  // A missing width and a width of 0 both mean no padding, which also saves counting the code
  // points.
  if (!flags.has_width || flags.width == 0) {
    out_ += s;
    return;
  }
  // With width 5 and a text of one two-byte character, padding is 4, so columns line up by
  // character. A text longer than the width gives a negative number and is not cut.
  const int padding = flags.width - static_cast<int>(RuneCount(s));
  if (!flags.minus) {
    WritePadding(padding);
    out_ += s;
  } else {
    out_ += s;
    // Padding on the right is blank whatever the zero flag says, because trailing zeros would
    // change how a number reads.
    if (padding > 0) out_.append(static_cast<std::size_t>(padding), ' ');
  }
}

// Cuts s to the precision, counted in code points, so a multi-byte character is never split. The
// result is a view into s and shares its lifetime.
std::string_view Printer::Truncate(std::string_view s) const {
  if (!flags.has_precision) return s;
  int n = flags.precision;
  for (std::size_t i = 0; i < s.size();) {
    // The test precedes the step: with precision 2 and "abc" it passes at offsets 0 and 1 and
    // returns "ab" at offset 2. Precision 0 returns an empty view at once.
    if (n-- == 0) return s.substr(0, i);
    i += DecodeRune(s, i).second;
  }
  return s;
}

// Gives the Go type name that %T and the error texts show. The visitor must accept every
// alternative of Arg, so a new alternative without an overload here fails to compile.
const char* TypeName(const Arg& arg) {
  struct Visitor {
    const char* operator()(const Nil&) const { return "<nil>"; }
    const char* operator()(bool) const { return "bool"; }
    const char* operator()(std::int64_t) const { return "int"; }
    const char* operator()(std::uint64_t) const { return "uint"; }
    const char* operator()(const Float& f) const { return f.single ? "float32" : "float64"; }
    const char* operator()(std::string_view) const { return "string"; }
    const char* operator()(const std::string&) const { return "string"; }
    const char* operator()(const ErrorArg&) const { return "error"; }
    const char* operator()(const TextList&) const { return "[]string"; }
  };
  return std::visit(Visitor{}, arg);
}

// Writes "int=5" or "string=x", the form used in error texts. Nil is written without a type. The
// verb v is accepted by every argument type, so a call coming from BadVerb cannot loop back into
// it.
void Printer::WriteTypeAndValue(const Arg& arg) {
  if (std::holds_alternative<Nil>(arg)) {
    out_ += "<nil>";
    return;
  }
  out_ += TypeName(arg);
  out_ += '=';
  PrintArg(arg, 'v');
}

// Reports a verb that does not fit the argument: 5 with %s gives "%!s(int=5)". A null arg stands
// for the nil value and gives "%!d(<nil>)".
void Printer::BadVerb(char32_t verb, const Arg* arg) {
  out_ += "%!";
  AppendRune(out_, verb);
  out_ += '(';
  if (arg == nullptr) {
    out_ += "<nil>";
  } else {
    // The value inside the report is printed plainly, without the directive's width or precision.
    // The flags are then restored because a list may go on to format its next item with them.
    const Flags saved = flags;
    flags = Flags{};
    WriteTypeAndValue(*arg);
    flags = saved;
  }
  out_ += ')';
}

// Dispatches on the type held in arg. T is handled before the type tests because it applies to any
// argument, and nil must be sorted out before a formatter needs a value.
void Printer::PrintArg(const Arg& arg, char32_t verb) {
  if (verb == 'T') {
    flags = Flags{};
    out_ += TypeName(arg);
    return;
  }
  if (std::holds_alternative<Nil>(arg)) {
    if (verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(verb, nullptr);
    }
    return;
  }
  if (const bool* b = std::get_if<bool>(&arg)) return FormatBool(*b, verb);
  if (const auto* i = std::get_if<std::int64_t>(&arg)) {
    return FormatInteger(static_cast<std::uint64_t>(*i), true, verb);
  }
  if (const auto* u = std::get_if<std::uint64_t>(&arg)) return FormatInteger(*u, false, verb);
  if (const Float* f = std::get_if<Float>(&arg)) return FormatFloat(*f, verb);
  if (const auto* s = std::get_if<std::string_view>(&arg)) return FormatString(*s, verb);
  if (const auto* s = std::get_if<std::string>(&arg)) return FormatString(*s, verb);
  // The pointers in the error and list arguments are dereferenced here without a test, so they
  // must be set and their objects must live until formatting is done.
  if (const auto* e = std::get_if<ErrorArg>(&arg)) return FormatError(*e->value, arg, verb);
  FormatList(*std::get<TextList>(arg).items, verb);
}

void Printer::FormatBool(bool v, char32_t verb) {
  if (verb == 't' || verb == 'v') return Pad(v ? "true" : "false");
  // Wrapped in an Arg again so that BadVerb can print its type name and value.
  const Arg arg(v);
  BadVerb(verb, &arg);
}

void Printer::FormatInteger(std::uint64_t v, bool is_signed, char32_t verb) {
  const bool negative = is_signed && static_cast<std::int64_t>(v) < 0;
  // Unsigned negation is defined for every value, including the smallest int64, whose magnitude
  // 2^63 does not fit the signed type. For -5 the bits are 2^64 - 5, and 0 - v gives 5.
  const std::uint64_t magnitude = negative ? 0 - v : v;
  switch (verb) {
    case 'v':
    case 'd':
      return FormatDigits(magnitude, negative, 10, verb, kLowerHex);
    case 'b':
      return FormatDigits(magnitude, negative, 2, verb, kLowerHex);
    case 'o':
    case 'O':
      return FormatDigits(magnitude, negative, 8, verb, kLowerHex);
    case 'x':
      return FormatDigits(magnitude, negative, 16, verb, kLowerHex);
    case 'X':
      return FormatDigits(magnitude, negative, 16, verb, kUpperHex);
    case 'c': {
      std::string text;
      // The range is tested on the 64-bit value before narrowing; otherwise a large number could
      // wrap round to an unrelated valid character.
      AppendRune(text, negative || v > kMaxRune ? kRuneError : static_cast<char32_t>(v));
      return PadWithoutZeros(text);
    }
    case 'q': {
      const char32_t r = negative || v > kMaxRune ? kRuneError : static_cast<char32_t>(v);
      std::string text;
      std::string rune_text;
      AppendRune(rune_text, r);
      if (flags.sharp && CanBackquote(rune_text)) {
        text = "`" + rune_text + "`";
      } else {
        text += '\'';
        AppendEscapedRune(text, ValidRune(r) ? r : kRuneError, '\'', flags.plus);
        text += '\'';
      }
      return PadWithoutZeros(text);
    }
    case 'U': {
      std::string text = "U+";
      // A 64-bit value has at most 16 hex digits, so to_chars cannot run out of room. It writes no
      // terminator; end marks where the digits stop.
      char hex[17];
      const auto end = std::to_chars(hex, hex + sizeof hex, v, 16).ptr;
      std::string digits(hex, end);
      std::transform(digits.begin(), digits.end(), digits.begin(),
                     [](char c) { return static_cast<char>(std::toupper(c)); });
      // Precision can raise the number of digits but not lower it below 4: 0x41 gives "U+0041",
      // and with %.6U "U+000041".
      const std::size_t minimum =
          flags.has_precision ? static_cast<std::size_t>(std::max(flags.precision, 4)) : 4;
      if (digits.size() < minimum) text.append(minimum - digits.size(), '0');
      text += digits;
      // The sharp flag adds the character itself, as in "U+0041 'A'". It is left out when it is
      // not printable, so control characters do not reach the output this way.
      if (flags.sharp && v <= kMaxRune && IsPrint(static_cast<char32_t>(v))) {
        text += " '";
        AppendRune(text, static_cast<char32_t>(v));
        text += '\'';
      }
      return PadWithoutZeros(text);
    }
    default: {
      // Rebuilds the argument with its original signedness, so the error text says int or uint
      // correctly and a negative number keeps its sign.
      const Arg arg = is_signed ? Arg(static_cast<std::int64_t>(v)) : Arg(v);
      BadVerb(verb, &arg);
    }
  }
}

// Go's fmt.fmtInteger: precision or zero-padded width become leading zeros, then the prefix
// (0b, 0, 0x, 0o) and the sign, then blank padding to the width.
void Printer::FormatDigits(std::uint64_t u, bool negative, int base, char32_t verb,
                           const char* digits) {
  int precision = 0;
  if (flags.has_precision) {
    precision = flags.precision;
    // An explicit precision of 0 prints the value 0 as nothing at all. Only the width remains,
    // filled with blanks even if the zero flag is set.
    if (precision == 0 && u == 0) {
      const bool zero = flags.zero;
      flags.zero = false;
      WritePadding(flags.width);
      flags.zero = zero;
      return;
    }
  } else if (flags.zero && !flags.minus && flags.has_width) {
    // Zero padding is turned into a minimum digit count so that the zeros end up between sign and
    // digits. An explicit precision takes priority over it, and left alignment rules it out.
    precision = flags.width;
    // Leaves room for the sign. With %05d and -42 the count drops to 4, the digits become "0042"
    // and the result is "-0042", five characters wide.
    if (negative || flags.plus || flags.space) --precision;
  }
  std::string text;  // built right to left
  // A do loop, so that 0 still yields one digit.
  do {
    text += digits[u % static_cast<unsigned>(base)];
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  while (static_cast<int>(text.size()) < precision) text += '0';
  // The text is still reversed, so prefixes are added back to front: "b0" here reads "0b" in the
  // end. They must follow the leading zeros and precede the sign.
  if (flags.sharp) {
    if (base == 2) {
      text += "b0";
    } else if (base == 8 && text.back() != '0') {
      // The octal prefix is a single 0, added only if the number does not already start with one.
      // The last character of the reversed text is the leading digit.
      text += '0';
    } else if (base == 16) {
      text += digits[16];
      text += '0';
    }
  }
  if (verb == 'O') text += "o0";
  // The sign goes in last so that it comes first after the reversal. A minus wins over the plus
  // flag, and plus wins over the blank.
  if (negative) {
    text += '-';
  } else if (flags.plus) {
    text += '+';
  } else if (flags.space) {
    text += ' ';
  }
  std::reverse(text.begin(), text.end());
  // Any zeros asked for are already in the text, so what is still missing from the width must be
  // blank.
  PadWithoutZeros(text);
}

// strconv.AppendFloat for the formats e, f and g; precision -1 means the shortest digits that
// read back to the same value. Writes a sign for negative numbers, "+Inf", "-Inf" and "NaN".
std::string FloatText(double v, bool single, char format, int precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  // A negative digit count selects the shortest form. A single-precision value is converted back
  // to float first, so that shortest means shortest for a float: 0.1f gives 0.1, not the longer
  // digits of its double value.
  const auto print = [&](std::chars_format style, int digits) {
    std::to_chars_result result =
        single ? (digits < 0
                      ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), style)
                      : std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), style, digits))
               : (digits < 0 ? std::to_chars(buf, buf + sizeof buf, v, style)
                             : std::to_chars(buf, buf + sizeof buf, v, style, digits));
    return std::string(buf, result.ptr);
  };
  if (precision >= 0) {
    precision = std::min(precision, 300);
    switch (format) {
      case 'e':
        return print(std::chars_format::scientific, precision);
      case 'f':
        return print(std::chars_format::fixed, precision);
      default:
        return print(std::chars_format::general, precision);
    }
  }
  // Shortest digits d.ddd and exponent; then lay them out.
  const std::string scientific = print(std::chars_format::scientific, -1);
  if (format == 'e') return scientific;
  const std::size_t e = scientific.find('e');
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is skipped: "e+03" is read from the
  // 0, "e-04" from the minus.
  std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1),
                  scientific.data() + scientific.size(), exponent);
  // Exponents from -4 to 5 are laid out in plain notation. 100000 is printed as it stands, while
  // 1000000 becomes "1e+06".
  if (format == 'g' && (exponent < -4 || exponent >= 6)) return scientific;  // %v and %g
  std::string text;
  // A view into scientific, which must stay unchanged while the digits are collected. The sign is
  // written first, leaving only digits and at most one point.
  std::string_view mantissa(scientific.data(), e);
  if (mantissa.front() == '-') {
    text += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char d : mantissa) {
    if (d != '.') digits += d;
  }
  // Position of the decimal point counted from the first digit. For 1234.5 the scientific form is
  // 1.2345e+03, so the digits are "12345" and point is 4.
  const int point = exponent + 1;
  // The value is below 1 and needs zeros after the point: 0.00012 has digits "12" and point -3,
  // giving "0." and "000" and "12".
  if (point <= 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-point), '0');
    text += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // A whole number: 120 has digits "12" and point 3, so one zero is added. Zero itself has
    // digits "0" and point 1 and is printed as "0".
    text += digits;
    text.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    text.append(digits, 0, static_cast<std::size_t>(point));
    text += '.';
    text.append(digits, static_cast<std::size_t>(point));
  }
  return text;
}

// Passes the default precision for the verb: -1, the shortest exact form, for v, g and G, and 6
// digits after the point for e and f. A precision in the directive replaces it later.
void Printer::FormatFloat(Float v, char32_t verb) {
  switch (verb) {
    case 'v':
      return FormatFloatWith(v.value, v.single, 'g', -1);
    case 'g':
      return FormatFloatWith(v.value, v.single, 'g', -1);
    case 'G':
      return FormatFloatWith(v.value, v.single, 'G', -1);
    case 'e':
      return FormatFloatWith(v.value, v.single, 'e', 6);
    case 'E':
      return FormatFloatWith(v.value, v.single, 'E', 6);
    case 'f':
    case 'F':
      return FormatFloatWith(v.value, v.single, 'f', 6);
    default: {
      const Arg arg(v);
      BadVerb(verb, &arg);
    }
  }
}

// Go's fmt.fmtFloat: the sign rules of + and blank, no zero padding for Inf and NaN, zero
// padding after the sign.
void Printer::FormatFloatWith(double v, bool single, char format, int precision) {
  if (flags.has_precision) precision = flags.precision;
  const bool upper = format == 'E' || format == 'G';
  // FloatText knows only the lower-case formats; the exponent letter is raised again afterwards.
  const char lower_format = upper ? static_cast<char>(format + ('a' - 'A')) : format;
  std::string num = FloatText(v, single, lower_format, precision);
  if (upper) {
    for (char& c : num) {
      if (c == 'e') c = 'E';
    }
  }
  // From here on num always starts with a sign, so num[0] can be tested as the sign and num[1] as
  // the first character of the value. The plus is removed again at the end if nobody asked for it.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (flags.space && num[0] == '+' && !flags.plus) num[0] = ' ';
  // Only "Inf" and "NaN" start with these letters. Filling them with zeros would give something
  // like "00+Inf", so they are padded with blanks.
  if (num[1] == 'I' || num[1] == 'N') {
    std::string_view shown = num;
    // NaN carries a sign only on request, while positive infinity keeps its plus in any case.
    if (num[1] == 'N' && !flags.space && !flags.plus) shown.remove_prefix(1);
    return PadWithoutZeros(shown);
  }
  if (flags.plus || num[0] != '+') {
    // The sign must come before the zeros. With %+08.2f and 3.14159, num is "+3.14": the sign goes
    // out, then three zeros, then "3.14", which makes "+0003.14".
    if (flags.zero && !flags.minus && flags.has_width &&
        flags.width > static_cast<int>(num.size())) {
      out_ += num[0];
      WritePadding(flags.width - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    return Pad(num);
  }
  // A positive number without a sign request drops the added plus. Zeros may be put straight in
  // front of it, so Pad can use the zero flag as it is.
  Pad(std::string_view(num).substr(1));
}

// Writes two hex digits per byte. Unlike in Truncate, precision counts bytes here, since the verb
// shows the raw bytes and not characters.
void Printer::FormatHexBytes(std::string_view s, const char* digits) {
  std::size_t length = s.size();
  if (flags.has_precision && static_cast<std::size_t>(flags.precision) < length) {
    length = static_cast<std::size_t>(flags.precision);
  }
  // The printed width is worked out before anything is written, because padding on the left goes
  // out first. It has to match what the loop below writes.
  int width = static_cast<int>(2 * length);
  if (width == 0) {
    // Empty content still fills its column.
    if (flags.has_width) WritePadding(flags.width);
    return;
  }
  if (flags.space) {
    // With blank and sharp together each byte gets its own prefix. For "ab" that is 2 * 2 = 4,
    // doubled to 8, plus one gap: 9 characters, "0x61 0x62". With sharp alone one prefix serves
    // the whole text: "0x6162".
    if (flags.sharp) width *= 2;
    width += static_cast<int>(length) - 1;
  } else if (flags.sharp) {
    width += 2;
  }
  if (flags.has_width && flags.width > width && !flags.minus) WritePadding(flags.width - width);
  if (flags.sharp) {
    out_ += '0';
    out_ += digits[16];
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (flags.space && i > 0) {
      out_ += ' ';
      if (flags.sharp) {
        out_ += '0';
        out_ += digits[16];
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    out_ += digits[c >> 4];
    out_ += digits[c & 0xF];
  }
  if (flags.has_width && flags.width > width && flags.minus) {
    out_.append(static_cast<std::size_t>(flags.width - width), ' ');
  }
}

void Printer::FormatQuoted(std::string_view s) {
  // Precision is applied before quoting, so it counts characters of the original text, and an
  // escape sequence can never be cut in half.
  s = Truncate(s);
  std::string text;
  // The sharp flag prefers a raw string in backquotes and falls back to the escaped form when the
  // text cannot be written that way.
  if (flags.sharp && CanBackquote(s)) {
    text = "`" + std::string(s) + "`";
  } else {
    AppendQuoted(text, s, '"', flags.plus);
  }
  Pad(text);
}

void Printer::FormatString(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      // %#v shows a string as a quoted literal. Format has already cleared sharp for this verb, so
      // the double-quoted form is used, not backquotes.
      if (flags.sharp_v) return FormatQuoted(s);
      return Pad(Truncate(s));
    case 's':
      return Pad(Truncate(s));
    case 'x':
      return FormatHexBytes(s, kLowerHex);
    case 'X':
      return FormatHexBytes(s, kUpperHex);
    case 'q':
      return FormatQuoted(s);
    default: {
      const Arg arg(s);
      BadVerb(verb, &arg);
    }
  }
}

// Turns the error into text and lets FormatString apply the flags. Only %+v takes the detailed
// text; an unsuitable verb is reported with the original argument, so that the report names the
// type error.
void Printer::FormatError(const errors::ErrorValue& error, const Arg& arg, char32_t verb) {
  switch (verb) {
    case 'v':
      if (flags.plus_v) return FormatString(error.Detailed(), verb);
      [[fallthrough]];
    case 's':
    case 'x':
    case 'X':
    case 'q':
      return FormatString(error.Error(), verb);
    default:
      BadVerb(verb, &arg);
  }
}

// Applies the verb and the full flags to each item, not to the list: a width pads every item
// separately, and a verb that does not suit strings is reported once per item. An empty list gives
// "[]".
void Printer::FormatList(const std::vector<std::string>& items, char32_t verb) {
  out_ += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out_ += ' ';
    FormatString(items[i], verb);
  }
  out_ += ']';
}

// Parses a decimal number at format[i]; Go refuses numbers above 1e6.
bool ParseNumber(std::string_view format, std::size_t& i, int& value) {
  // Kept to tell no digits at all from a number 0 in the return value. On success i stands just
  // after the last digit.
  const std::size_t start = i;
  value = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // Tested before the next digit is added, so value stays at or below 10000009 and cannot
    // overflow an int.
    if (value > 1000000) {  // too large: skip to the end like Go
      i = format.size();
      return false;
    }
    value = value * 10 + (format[i] - '0');
    ++i;
  }
  return i > start;
}

// An integer argument for * (width or precision); false when the argument is not an integer
// or is out of range.
bool IntFromArg(std::span<const Arg> args, std::size_t& arg_num, int& value) {
  if (arg_num >= args.size()) return false;
  // The argument is used up even if it turns out not to be an integer, so the verb that follows
  // takes the next one. With %*d and the arguments "x" and 5, the result is "%!(BADWIDTH)5".
  const Arg& arg = args[arg_num++];
  std::int64_t n;
  if (const auto* i = std::get_if<std::int64_t>(&arg)) {
    n = *i;
  } else if (const auto* u = std::get_if<std::uint64_t>(&arg)) {
    // Must come before the cast: a huge unsigned value could turn negative and be taken for a
    // valid number.
    if (*u > 1000000) return false;
    n = static_cast<std::int64_t>(*u);
  } else {
    return false;
  }
  if (n > 1000000 || n < -1000000) return false;
  // Set only on success; on failure the caller's value keeps its default of 0. Negative results
  // are allowed, and the caller decides what they mean.
  value = static_cast<int>(n);
  return true;
}

}  // namespace

// Each pass of the main loop copies the text up to the next percent sign and then reads flags,
// width, precision, argument index and verb, in that order. Arguments are taken one after another
// unless an index such as [2] moves arg_num.
std::string Format(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  Printer p(out);
  std::size_t arg_num = 0;
  // Once any index has been seen, unused arguments may be intended, so the check for extra
  // arguments at the end is dropped for the whole call.
  bool reordered = false;
  const std::size_t end = format.size();

  // An explicit argument index [n] at format[i] (1-based in the text).
  bool good_arg_num = true;
  // Moves i past the brackets and sets arg_num if the index is valid. The result says whether an
  // index was read; a bad one is recorded in good_arg_num and reported only when the verb is
  // known.
  const auto arg_number = [&](std::size_t& i) -> bool {
    if (i >= end || format[i] != '[') return false;
    reordered = true;
    const std::size_t close = format.find(']', i + 1);
    if (close == std::string_view::npos) {
      // Without a closing bracket only the opening one is skipped, and the next character is read
      // as part of the directive.
      ++i;
      good_arg_num = false;
      return false;
    }
    std::size_t k = i + 1;
    int index = 0;
    // Digits must fill the brackets completely, so "[2x]" and "[]" are refused.
    const bool ok = ParseNumber(format, k, index) && k == close;
    i = close + 1;
    if (ok && index >= 1 && static_cast<std::size_t>(index) <= args.size()) {
      arg_num = static_cast<std::size_t>(index - 1);
      return true;
    }
    good_arg_num = false;
    // A well-formed number out of range, such as [0], still counts as an index read, so no second
    // one is looked for before the verb.
    return ok;
  };

  std::size_t i = 0;
  while (i < end) {
    good_arg_num = true;
    const std::size_t literal = format.find('%', i);
    if (literal == std::string_view::npos) {
      out.append(format, i);
      break;
    }
    out.append(format, i, literal - i);
    i = literal + 1;

    // Flags must not carry over from the previous directive.
    p.flags = Flags{};
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        p.flags.sharp = true;
      } else if (c == '0') {
        // The minus flag wins in either order: here zero is refused after a minus, and below a
        // minus clears an earlier zero.
        p.flags.zero = !p.flags.minus;
      } else if (c == '+') {
        p.flags.plus = true;
      } else if (c == '-') {
        p.flags.minus = true;
        p.flags.zero = false;
      } else if (c == ' ') {
        p.flags.space = true;
      } else {
        break;
      }
    }

    // An index here may belong to a * width or to the verb itself. after_index remembers that one
    // was read and not yet used.
    bool after_index = arg_number(i);
    if (i < end && format[i] == '*') {
      ++i;
      p.flags.has_width = IntFromArg(args, arg_num, p.flags.width);
      if (!p.flags.has_width) out += "%!(BADWIDTH)";
      // A negative width from an argument means left alignment: -6 acts like a minus flag and
      // width 6. The earlier limit on the value makes the negation safe from overflow.
      if (p.flags.width < 0) {
        p.flags.width = -p.flags.width;
        p.flags.minus = true;
        p.flags.zero = false;
      }
      after_index = false;
    } else {
      p.flags.has_width = ParseNumber(format, i, p.flags.width);
      // An index must stand directly before the * or the verb it belongs to, so "%[3]2d" is marked
      // as a bad index.
      if (after_index && p.flags.has_width) good_arg_num = false;
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num = false;
      after_index = arg_number(i);
      if (i < end && format[i] == '*') {
        ++i;
        p.flags.has_precision = IntFromArg(args, arg_num, p.flags.precision);
        // A negative precision has no meaning, so it is dropped and reported, and the value is
        // then printed as if none had been given.
        if (p.flags.precision < 0) {
          p.flags.precision = 0;
          p.flags.has_precision = false;
        }
        if (!p.flags.has_precision) out += "%!(BADPREC)";
        after_index = false;
      } else {
        // The result is ignored because a point without digits means precision 0; %.s therefore
        // prints an empty text.
        ParseNumber(format, i, p.flags.precision);
        p.flags.has_precision = true;
      }
    }
    // Reads the index that belongs to the verb, unless one is already pending. In "%[2]*[1]d" with
    // 7 and 5, the width is 5 and the value 7, giving "    7".
    if (!after_index) after_index = arg_number(i);

    if (i >= end) {
      // The text ended inside a directive, so "100%" comes out as "100%!(NOVERB)".
      out += "%!(NOVERB)";
      break;
    }
    // The verb is decoded as a whole character, so an unknown non-ASCII verb appears intact in the
    // error text.
    const auto [verb, size] = DecodeRune(format, i);
    i += size;

    // Comes before the argument checks because %% uses no argument and must work even when none
    // are left.
    if (verb == '%') {
      out += '%';
    } else if (!good_arg_num) {
      out += "%!";
      AppendRune(out, verb);
      out += "(BADINDEX)";
    } else if (arg_num >= args.size()) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
    } else {
      if (verb == 'v') {
        // For v these two flags choose another representation. They are moved before printing so
        // that %+v does not put a plus in front of a number.
        p.flags.sharp_v = p.flags.sharp;
        p.flags.sharp = false;
        p.flags.plus_v = p.flags.plus;
        p.flags.plus = false;
      }
      p.PrintArg(args[arg_num], verb);
      // Counts on from the argument just used, so after "%[2]d" a plain %d takes the third.
      ++arg_num;
    }
  }

  if (!reordered && arg_num < args.size()) {
    // The flags of the last directive would otherwise pad or cut the listed values. One spare
    // argument 5 gives "%!(EXTRA int=5)".
    p.flags = Flags{};
    out += "%!(EXTRA ";
    for (std::size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) out += ", ";
      p.WriteTypeAndValue(args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace format_internal

bool IsPrint(char32_t r) {
  // ASCII is decided directly, since the table starts above it. Space counts as printable; DEL
  // does not.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Binary search for the first range that starts after r, so the range before it is the only one
  // that can hold r. This needs the table sorted and free of overlaps.
  const auto* it = std::upper_bound(std::begin(format_internal::kPrintable),
                                    std::end(format_internal::kPrintable), r,
                                    [](char32_t value, const std::pair<char32_t, char32_t>& range) {
                                      return value < range.first;
                                    });
  // The first test covers values below the first range, which have no predecessor. For 0xAD the
  // range before is A1 to AC, so the upper bound fails and the result is false.
  return it != std::begin(format_internal::kPrintable) && r <= std::prev(it)->second;
}

// Double-quotes s and escapes what is not printable, but leaves printable non-ASCII characters
// readable. Line breaks become \n, so the result stays on one line.
std::string Quote(std::string_view s) {
  std::string out;
  format_internal::AppendQuoted(out, s, '"', false);
  return out;
}

}  // namespace svc::logger
