// EXIF of results: the corrections a result needs and the serialisation of directories.
#include "photo/photo_io_write_private.h"

// standard library
#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

// ours
#include "photo/photo_io_private.h"

namespace brisora::photo_io {

using namespace detail;

namespace {

// A TIFF's first directory describes that file's raster. Copied into another file these tags
// would lie (sizes, strip offsets into the source, compression) and the bulky blocks would
// repeat what the result carries elsewhere or overflow a JPEG's APP1 segment.
constexpr std::uint16_t STRUCTURE_TAGS[] = {
    254, 255, 256, 257, 258, 259, 262, 263, 264, 265, 266, 269, 273, 277, 278, 279, 280, 281, 284, 285,
    286, 287, 288, 289, 290, 291, 292, 293, 297, 301, 317, 320, 321, 322, 323, 324, 325, 330, 332, 333,
    334, 336, 338, 339, 340, 341, 342, 343, 347, 512, 513, 514, 515, 517, 518, 519, 520, 521, 529, 530,
    532, 32781, 32932, 32953, 32954, 32955, 32956, 32995, 32996, 32997, 32998, 33550, 33922, 34264,
    34732, 34735, 34736, 34737, 37724,
    // bulky blocks: XMP, IPTC, Photoshop resources, the ICC profile again
    700, 33723, 34377, 34675,
};

// This is a linear search, so the table needs no particular order. _exif_for_output applies it to
// the main directory only, and the sub-directories keep all their entries.
bool is_structure_tag(std::uint16_t tag) {
    return std::find(std::begin(STRUCTURE_TAGS), std::end(STRUCTURE_TAGS), tag) != std::end(STRUCTURE_TAGS);
}

// Rationals are two 32-bit halves; every other type swaps element by element.
std::size_t swap_unit(ExifType type) {
    // Reversing all 8 bytes of a rational would also exchange numerator and denominator, so an
    // 8-byte type other than Double is swapped in units of 4.
    const std::size_t size = exif_type_size(std::uint16_t(type));
    return size == 8 && type != ExifType::Double ? 4 : size;
}

// Works on single bytes, so neither the machine's byte order nor the alignment of p matters. The
// value 42 becomes 00 2A when big and 2A 00 otherwise.
void put16(std::uint8_t* p, std::uint16_t v, bool big) {
    if (big) { p[0] = std::uint8_t(v >> 8); p[1] = std::uint8_t(v); }
    else { p[0] = std::uint8_t(v); p[1] = std::uint8_t(v >> 8); }
}

void put32(std::uint8_t* p, std::uint32_t v, bool big) {
    for (int i = 0; i < 4; ++i) p[big ? 3 - i : i] = std::uint8_t(v >> (8 * i));
}

// The value's bytes in the file's order (the record keeps them in the machine's order).
Bytes file_bytes(const ExifValue& value, bool big) {
    // The conversion can shorten the text, because a multi-byte character becomes a single '?'.
    // Callers must therefore take the length from the returned bytes, not from value.data.
    if (value.type == ExifType::Ascii) {
        const std::string text = to_ascii7(std::string_view(reinterpret_cast<const char*>(value.data.data()),
                                                            value.data.size()));
        return Bytes(text.begin(), text.end());
    }
    Bytes out = value.data;
    const std::size_t unit = swap_unit(value.type);
    const bool machine_big = std::endian::native == std::endian::big;
    // Bytes at the end that do not fill a whole unit are left as they are.
    if (unit > 1 && big != machine_big)
        for (std::size_t i = 0; i + unit <= out.size(); i += unit) std::reverse(out.begin() + i, out.begin() + i + unit);
    return out;
}

// TIFF offsets are 32-bit fields. Throwing here prevents a larger offset from being silently cut
// to its low half.
std::uint32_t checked_offset(std::uint64_t offset) {
    if (offset > 0xFFFFFFFFull) throw IoError("EXIF data lies beyond 4 GiB");
    return std::uint32_t(offset);
}

// Expects a value that is not negative. 65535 still fits a Short, while 65536 is stored as a Long.
ExifValue short_or_long(int value) {
    if (value < 65536) return ExifValue::shorts({std::uint16_t(value)});
    return ExifValue::longs({std::uint32_t(value)});
}

}  // namespace

namespace detail {

// Plain ASCII, including zero bytes, passes through unchanged. The two bytes C3 A9 give one '?',
// and a lone A9 also gives one.
std::string to_ascii7(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out += char(b);
            ++i;
            continue;
        }
        // One '?' per character: a whole UTF-8 sequence, or a single stray byte.
        std::size_t len = b >= 0xF0 && b < 0xF8 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        // A sequence cut off by the end of the text counts as a stray byte, which also keeps the
        // loop below from reading past the end.
        if (i + len > text.size()) len = 1;
        // Setting len to 1 ends this loop too. Only the lead byte is then consumed, and the byte
        // that broke the sequence is examined afresh on the next round.
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) len = 1;
        out += '?';
        i += len;
    }
    return out;
}

// Appends one directory in TIFF layout: a 2-byte count, 12 bytes per entry, a 4-byte offset of the
// next directory, then the values too long for their entry. Sub-directories are appended the same
// way by recursion. Offsets written to the file are base plus the position in out.
void append_ifd(Bytes& out, std::uint64_t base, const IfdNode& node, bool big) {
    struct Entry {
        std::uint16_t tag;
        const ExifValue* value;  // null for a pointer entry
        const IfdNode* sub;
    };
    std::vector<Entry> entries;
    // A plain value under the same tag as a sub-directory is dropped, so that the tag appears
    // once. Types of size 0 are dropped as well, because the element count below divides by that
    // size.
    for (const auto& [tag, value] : *node.entries) {
        const bool pointer = std::any_of(node.subs.begin(), node.subs.end(), [t = tag](auto& s) { return s.first == t; });
        if (!pointer && exif_type_size(std::uint16_t(value.type)) != 0) entries.push_back({tag, &value, nullptr});
    }
    for (const auto& [tag, sub] : node.subs) entries.push_back({tag, nullptr, &sub});
    // TIFF wants entries in ascending tag order, and the sub-directories were appended after the
    // plain values.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    // Pointer tags with no sub-directory here would point nowhere: such stray entries go.
    static constexpr std::uint16_t POINTERS[] = {IFD_EXIF, IFD_GPS, IFD_INTEROP};
    std::erase_if(entries, [](const Entry& e) {
        return e.value && std::find(std::begin(POINTERS), std::end(POINTERS), e.tag) != std::end(POINTERS);
    });

    const std::size_t at = out.size();
    const std::size_t m = entries.size();
    if (m > 0xFFFF) throw IoError("EXIF directory has too many entries");
    // Space for the table is reserved first, so values land behind it: three entries take 2 + 36 +
    // 4 = 42 bytes. The zero fill also supplies the final offset, where 0 means no further
    // directory, and the padding of short values.
    out.resize(at + 2 + 12 * m + 4, 0);
    put16(&out[at], std::uint16_t(m), big);
    for (std::size_t i = 0; i < m; ++i) {
        const Entry& e = entries[i];
        // This pointer is valid only until out grows. After an append, the entry has to be
        // addressed through out again, as the offset writes below do.
        std::uint8_t* field = &out[at + 2 + 12 * i];
        put16(field, e.tag, big);
        if (e.sub) {
            put16(field + 2, std::uint16_t(ExifType::Long), big);
            put32(field + 4, 1, big);
            // TIFF values and directories begin at even offsets, so an odd length gets one padding
            // byte before the offset is taken.
            if (out.size() % 2) out.push_back(0);
            const std::uint32_t offset = checked_offset(base + out.size());
            put32(&out[at + 2 + 12 * i + 8], offset, big);
            append_ifd(out, base, *e.sub, big);
            continue;
        }
        const Bytes bytes = file_bytes(*e.value, big);
        const std::size_t size = exif_type_size(std::uint16_t(e.value->type));
        put16(field + 2, std::uint16_t(e.value->type), big);
        // The count is in elements, not bytes: two rationals occupy 16 bytes and give 16 / 8 = 2.
        put32(field + 4, std::uint32_t(bytes.size() / size), big);
        // Values of up to 4 bytes sit in the offset field itself, starting at its first byte. A
        // single Short fills two bytes and leaves the other two zero.
        if (bytes.size() <= 4) {
            std::copy(bytes.begin(), bytes.end(), field + 8);
            continue;
        }
        if (out.size() % 2) out.push_back(0);
        const std::uint32_t offset = checked_offset(base + out.size());
        out.insert(out.end(), bytes.begin(), bytes.end());
        put32(&out[at + 2 + 12 * i + 8], offset, big);
    }
    if (out.size() % 2) out.push_back(0);
}

}  // namespace detail

// ---- public entry points ----------------------------------------------------------

std::pair<std::uint32_t, std::uint32_t> _dpi_rational(double dpi) {
    // Works in hundredths and then reduces: 72.5 gives 7250/100, the common divisor is 50, and the
    // result is 145/2. Zero becomes 0/1.
    const double hundredths = round_half_even(dpi * 100.0);
    // The condition is written as a negated range so that NaN, which fails every comparison, is
    // rejected too.
    if (!(hundredths >= 0.0 && hundredths <= 4294967295.0))
        throw ValueError("dots per inch out of range: " + std::to_string(dpi));
    const std::uint64_t num = std::uint64_t(hundredths);
    const std::uint64_t g = std::gcd(num, std::uint64_t(100));
    return {std::uint32_t(num / (g ? g : 1)), std::uint32_t(100 / (g ? g : 100))};
}

Bytes serialize_exif(const ExifDirectory& exif) {
    // A record without a byte order is written as big-endian.
    const bool big = exif.byte_order != ByteOrder::Little;
    Bytes out(8, 0);
    out[0] = out[1] = big ? 'M' : 'I';
    put16(&out[2], 42, big);
    put32(&out[4], 8, big);
    // The nodes only point at the directories inside exif, which must stay alive and unchanged
    // until append_ifd returns.
    IfdNode root{&exif.main, {}};
    if (exif.exif) {
        IfdNode sub{&*exif.exif, {}};
        // The interoperability directory hangs below the EXIF directory, so it is written only
        // when that one exists.
        if (exif.interop) sub.subs.push_back({IFD_INTEROP, IfdNode{&*exif.interop, {}}});
        root.subs.push_back({IFD_EXIF, std::move(sub)});
    }
    if (exif.gps) root.subs.push_back({IFD_GPS, IfdNode{&*exif.gps, {}}});
    append_ifd(out, 0, root, big);
    return out;
}

ExifDirectory _exif_for_output(const Photo& photo, int width, int height, std::optional<double> dpi) {
    dpi = effective_dpi(dpi);
    ExifDirectory out;
    // A record with no entries is still copied if it has a byte order, which the result then
    // keeps.
    if (photo.exif && !(photo.exif->empty() && photo.exif->byte_order == ByteOrder::None)) out = *photo.exif;
    if (out.byte_order == ByteOrder::None) out.byte_order = ByteOrder::Big;
    std::erase_if(out.main, [](const auto& entry) { return is_structure_tag(entry.first); });

    out.main[TAG_ORIENTATION] = ExifValue::shorts({1});
    // Without a resolution to set, the resolution entries copied from the photo stay, since the
    // structure table does not list them.
    if (dpi) {
        const auto [num, den] = _dpi_rational(*dpi);
        out.main[TAG_X_RESOLUTION] = ExifValue::rationals({{num, den}});
        out.main[TAG_Y_RESOLUTION] = ExifValue::rationals({{num, den}});
        out.main[TAG_RESOLUTION_UNIT] = ExifValue::shorts({2});
    }
    out.main[TAG_SOFTWARE] = ExifValue::ascii(software_name());
    try {
        // The size tags go only into an EXIF directory that has entries or an interoperability
        // directory below it. None is created just to hold them.
        if (out.exif && (!out.exif->empty() || out.interop)) {
            (*out.exif)[TAG_PIXEL_X] = short_or_long(width);
            (*out.exif)[TAG_PIXEL_Y] = short_or_long(height);
        }
    } catch (const std::exception& e) {
        // A failure here costs only the size tags; the rest of the record is still returned.
        LOG.exception(logging::Level::Debug, "EXIF sub-IFD not updatable", e);
    }
    return out;
}

}  // namespace brisora::photo_io
