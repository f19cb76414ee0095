// EXIF and TIFF directories, XMP orientation and the multi-picture index: our own parsers.
#include "photo/photo_io_private.h"

// standard library
#include <algorithm>
#include <bit>
#include <cstring>
#include <set>

namespace brisora::photo_io {

using namespace detail;

// ---- typed values ---------------------------------------------------------

std::size_t exif_type_size(std::uint16_t type) {
    // Zero marks a type without a known element size. The callers test for it before they divide
    // by the size or use it as a step.
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
    }
}

// Rationals swap as two 32-bit halves; every other type as one element.
static std::size_t swap_unit(ExifType type) {
    // Reversing all eight bytes of a rational would exchange numerator and denominator as well as
    // their byte order. A result of 1 means nothing has to be swapped.
    const std::size_t size = exif_type_size(std::uint16_t(type));
    return size == 8 && type != ExifType::Double ? 4 : size;
}

// Counts whole elements; leftover bytes that do not fill one are ignored, and an unknown type
// counts as 0.
std::uint32_t ExifValue::count() const {
    const std::size_t size = exif_type_size(std::uint16_t(type));
    return size ? std::uint32_t(data.size() / size) : 0;
}

// Returns element i widened to 64 bits, so signed and unsigned types share one result type. It
// gives nullopt past the end and for types that are not integers, including text, rationals and
// floating point.
std::optional<std::int64_t> ExifValue::integer(std::size_t i) const {
    const std::size_t size = exif_type_size(std::uint16_t(type));
    if (!size || (i + 1) * size > data.size()) return std::nullopt;
    const std::uint8_t* p = data.data() + i * size;
    switch (type) {
    case ExifType::Byte: return *p;
    case ExifType::SByte: return std::int8_t(*p);
    // The bytes are already in host order, so they are copied straight into the variable. Copying
    // avoids reading through a pointer that may not be aligned for the type.
    case ExifType::Short: { std::uint16_t v; std::memcpy(&v, p, 2); return v; }
    case ExifType::SShort: { std::int16_t v; std::memcpy(&v, p, 2); return v; }
    case ExifType::Long: { std::uint32_t v; std::memcpy(&v, p, 4); return v; }
    case ExifType::SLong: { std::int32_t v; std::memcpy(&v, p, 4); return v; }
    default: return std::nullopt;
    }
}

// Both kinds of rational fit into the 64-bit pair: the unsigned one keeps values above 2^31, the
// signed one its sign. A zero denominator is returned as it stands, so a caller that divides must
// test it.
std::optional<std::pair<std::int64_t, std::int64_t>> ExifValue::rational(std::size_t i) const {
    if ((type != ExifType::Rational && type != ExifType::SRational) || (i + 1) * 8 > data.size())
        return std::nullopt;
    const std::uint8_t* p = data.data() + i * 8;
    if (type == ExifType::Rational) {
        std::uint32_t n, d;
        std::memcpy(&n, p, 4);
        std::memcpy(&d, p + 4, 4);
        return std::pair<std::int64_t, std::int64_t>{n, d};
    }
    std::int32_t n, d;
    std::memcpy(&n, p, 4);
    std::memcpy(&d, p + 4, 4);
    return std::pair<std::int64_t, std::int64_t>{n, d};
}

std::string ExifValue::text() const {
    std::string out(data.begin(), data.end());
    // Only ASCII values end at the first zero byte; for other types all bytes are returned, zeros
    // included.
    if (type == ExifType::Ascii) {
        const auto zero = out.find('\0');
        if (zero != std::string::npos) out.resize(zero);
    }
    return out;
}

// Copies the elements in host order, the form in which integer() and rational() expect them. The
// size of T must equal the element size of the given type, or count() would be wrong.
template <typename T> static ExifValue from_values(ExifType type, const std::vector<T>& values) {
    ExifValue v;
    v.type = type;
    v.data.resize(values.size() * sizeof(T));
    // The guard keeps memcpy away from the pointers of empty vectors, which may be null.
    if (!values.empty()) std::memcpy(v.data.data(), values.data(), v.data.size());
    return v;
}

ExifValue ExifValue::shorts(const std::vector<std::uint16_t>& values) { return from_values(ExifType::Short, values); }
ExifValue ExifValue::longs(const std::vector<std::uint32_t>& values) { return from_values(ExifType::Long, values); }

// Flattens each pair to numerator, then denominator, the layout that rational() reads back. Two
// pairs become four 32-bit words, yet count() reports 2.
ExifValue ExifValue::rationals(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& values) {
    std::vector<std::uint32_t> flat;
    for (const auto& [n, d] : values) {
        flat.push_back(n);
        flat.push_back(d);
    }
    return from_values(ExifType::Rational, flat);
}

ExifValue ExifValue::ascii(std::string_view text) {
    ExifValue v;
    v.type = ExifType::Ascii;
    v.data.assign(text.begin(), text.end());
    // The terminator is part of the value and of its count: "abc" has a count of 4.
    v.data.push_back(0);
    return v;
}

// Takes the raw bytes unchanged. For types wider than one byte they must already be in host order,
// since the accessors do no swapping.
ExifValue ExifValue::bytes(ExifType type, const Bytes& raw) {
    ExifValue v;
    v.type = type;
    v.data = raw;
    return v;
}

// ---- the directory ----------------------------------------------------------

bool ExifDirectory::empty() const {
    // A sub-directory that is present but has no entries still makes the whole non-empty, although
    // entry_count() is then 0.
    return main.empty() && !exif && !gps && !interop;
}

std::size_t ExifDirectory::entry_count() const {
    return main.size() + (exif ? exif->size() : 0) + (gps ? gps->size() : 0) + (interop ? interop->size() : 0);
}

// Searches the main directory only, not the EXIF, GPS or interoperability ones. The pointer refers
// into the map and becomes invalid when that entry is erased or the directory is destroyed.
const ExifValue* ExifDirectory::find(std::uint16_t tag) const {
    const auto it = main.find(tag);
    return it == main.end() ? nullptr : &it->second;
}

std::optional<int> ExifDirectory::orientation() const {
    const ExifValue* v = find(TAG_ORIENTATION);
    if (!v) return std::nullopt;
    const auto n = v->integer();
    // Admits the full 16-bit range, not just 1 to 8, so the caller has to deal with values that
    // name no orientation.
    if (!n || *n < 0 || *n > 65535) return std::nullopt;
    return int(*n);
}

// ---- the directory reader ---------------------------------------------------

namespace {

// Values copied out of one block, all entries together; beyond this the rest is skipped,
// so entries that all point at the same large region cannot multiply memory.
constexpr std::size_t MAX_VALUE_BYTES = 64u << 20;

// Reads directories from one block of memory. One reader must serve all directories of a block,
// because the record of visited offsets and the count of copied bytes work across calls.
class IfdReader {
public:
    IfdReader(const std::uint8_t* data, std::size_t size, bool big, bool bigtiff)
        : _d(data), _n(size), _big(big), _bigtiff(bigtiff) {}

    /// Reads the directory at `offset`; `pointers` lists the tags that lead to sub-directories,
    /// whose offsets go to `found` instead of becoming entries. None when the offset is
    /// unusable or was already read (a cycle).
    std::optional<ExifIfd> read(std::uint64_t offset, std::initializer_list<std::uint16_t> pointers,
                                std::map<std::uint16_t, std::uint64_t>& found) {
        // Offsets below 8 would point into the header. The insertion stands last, so only offsets
        // inside the block are recorded, and a second visit to the same one fails.
        if (offset < 8 || offset >= _n || !_visited.insert(offset).second) {
            LOG.debug("EXIF directory at %llu skipped (outside the block or read before)",
                      static_cast<unsigned long long>(offset));
            return std::nullopt;
        }
        // An entry is tag, type, count and value field: 2 + 2 + 4 + 4 = 12 bytes, or 2 + 2 + 8 + 8
        // = 20 in BigTIFF. The head is the entry count before them.
        const std::size_t head = _bigtiff ? 8 : 2, entry_size = _bigtiff ? 20 : 12;
        if (_n - offset < head) return std::nullopt;
        std::uint64_t count = _bigtiff ? load_u64(_d + offset, _big) : load_u16(_d + offset, _big);
        // The number of entries that fit up to the end of the block. With 100 bytes and a
        // directory at 8, (100 - 8 - 2) / 12 gives 7.
        const std::uint64_t room = (_n - offset - head) / entry_size;
        // A count that is too large is cut rather than refused, so the entries that are there can
        // still be read.
        if (count > room) {
            LOG.debug("EXIF directory at %llu cut to %llu entries", static_cast<unsigned long long>(offset),
                      static_cast<unsigned long long>(room));
            count = room;
        }
        ExifIfd ifd;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint8_t* e = _d + offset + head + i * entry_size;
            const std::uint16_t tag = load_u16(e, _big);
            const std::uint16_t type = load_u16(e + 2, _big);
            const std::uint64_t n = _bigtiff ? load_u64(e + 4, _big) : load_u32(e + 4, _big);
            const std::uint8_t* field = e + (_bigtiff ? 12 : 8);
            if (std::find(pointers.begin(), pointers.end(), tag) != pointers.end()) {
                // A pointer tag is consumed even when its type or count is unusable. The emplace
                // keeps the first offset if the tag is repeated.
                if (const auto target = _pointer(type, n, field)) found.emplace(tag, *target);
                continue;
            }
            // Only a value that was read successfully blocks later ones; if the first occurrence
            // was skipped, the next gets its chance.
            if (ifd.count(tag)) continue;  // the first of a repeated tag counts
            if (auto value = _value(tag, type, n, field)) ifd.emplace(tag, std::move(*value));
        }
        return ifd;
    }

private:
    // Takes a single offset from the value field itself. The offset is not checked against the
    // block here; read() does that when it is followed.
    std::optional<std::uint64_t> _pointer(std::uint16_t type, std::uint64_t n, const std::uint8_t* field) const {
        if (n < 1) return std::nullopt;
        switch (type) {
        case 4: case 9: case 13: return load_u32(field, _big);
        // The 64-bit types fill eight bytes, which only the BigTIFF value field has.
        case 16: case 17: case 18: return _bigtiff ? std::optional<std::uint64_t>(load_u64(field, _big)) : std::nullopt;
        default: return std::nullopt;
        }
    }

    std::optional<ExifValue> _value(std::uint16_t tag, std::uint16_t type, std::uint64_t n, const std::uint8_t* field) {
        // BigTIFF's 64-bit types become LONG when every value fits; an IFD offset is a LONG.
        const bool wide = type == 16 || type == 17 || type == 18;
        // Type 13 takes the element size of a LONG. The 64-bit types are handled here because
        // exif_type_size() does not know them.
        const std::size_t unit = wide ? 8 : exif_type_size(type == 13 ? 4 : type);
        if (!unit || (wide && !_bigtiff)) {
            LOG.debug("EXIF tag %u has unknown type %u; skipped", tag, type);
            return std::nullopt;
        }
        // Dividing the block size, instead of multiplying n, keeps a huge 64-bit count from
        // overflowing. After this test n * unit is at most the block size.
        if (n > _n / unit) {
            LOG.debug("EXIF tag %u claims %llu values; skipped", tag, static_cast<unsigned long long>(n));
            return std::nullopt;
        }
        const std::uint64_t bytes = n * unit;
        const std::size_t inline_room = _bigtiff ? 8 : 4;
        const std::uint8_t* src = field;
        // Small values sit in the field itself, larger ones at the offset it holds. In a classic
        // block two SHORTs (4 bytes) are inline, three (6 bytes) are not.
        if (bytes > inline_room) {
            const std::uint64_t at = _bigtiff ? load_u64(field, _big) : load_u32(field, _big);
            // Testing at first makes _n - at valid, and comparing against the remainder avoids an
            // overflow in at + bytes.
            if (at > _n || bytes > _n - at) {
                LOG.debug("EXIF tag %u points outside the block; skipped", tag);
                return std::nullopt;
            }
            src = _d + at;
        }
        if (bytes > MAX_VALUE_BYTES - std::min(_copied, MAX_VALUE_BYTES)) {
            LOG.debug("EXIF tag %u skipped: the block's values exceed the limit", tag);
            return std::nullopt;
        }
        // Counted before conversion, so a 64-bit entry that is rejected below has still used up
        // its share of the limit.
        _copied += bytes;

        ExifValue v;
        if (wide) {
            std::vector<std::uint32_t> values;
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::uint64_t x = load_u64(src + i * 8, _big);
                // One value above 32 bits drops the whole entry, as a partly converted list would
                // have a wrong count.
                if (x > 0xffffffffu) return std::nullopt;
                values.push_back(std::uint32_t(x));
            }
            v = ExifValue::longs(values);
            if (type == 17) v.type = ExifType::SLong;
            return v;
        }
        v.type = ExifType(type == 13 ? 4 : type);
        v.data.assign(src, src + bytes);
        const std::size_t swap = swap_unit(v.type);
        const bool host_big = std::endian::native == std::endian::big;
        // Brings each unit to host order, which the ExifValue accessors rely on. A big-endian
        // SHORT 00 06 becomes 06 00 on a little-endian host and reads as 6.
        if (swap > 1 && host_big != _big)
            for (std::size_t i = 0; i + swap <= v.data.size(); i += swap)
                std::reverse(v.data.begin() + std::ptrdiff_t(i), v.data.begin() + std::ptrdiff_t(i + swap));
        return v;
    }

    // Borrowed, not copied: the block must outlive the reader. The values it returns own their
    // bytes.
    const std::uint8_t* _d;
    std::size_t _n;
    bool _big, _bigtiff;
    std::set<std::uint64_t> _visited;
    std::size_t _copied = 0;
};

// What a TIFF header tells the reader: byte order, classic or BigTIFF layout, and the offset of
// the first directory from the start of the header.
struct Header {
    bool big;
    bool bigtiff;
    std::uint64_t first;
};

std::optional<Header> tiff_header(const std::uint8_t* d, std::size_t n) {
    if (n < 8) return std::nullopt;
    bool big;
    // The byte order mark has to be settled first, since even the magic number after it is stored
    // in that order.
    if (d[0] == 'I' && d[1] == 'I') big = false;
    else if (d[0] == 'M' && d[1] == 'M') big = true;
    else return std::nullopt;
    const std::uint16_t magic = load_u16(d + 2, big);
    if (magic == 42) return Header{big, false, load_u32(d + 4, big)};
    // BigTIFF states its offset size, which must be 8, then a zero, then a 64-bit offset. That
    // takes 16 bytes, so the length is tested before the reads.
    if (magic == 43 && n >= 16 && load_u16(d + 4, big) == 8 && load_u16(d + 6, big) == 0)
        return Header{big, true, load_u64(d + 8, big)};
    return std::nullopt;
}

// Follows the tree from the top: the main directory yields the EXIF and GPS offsets, and the EXIF
// directory yields the interoperability offset. A directory that cannot be read is left empty or
// absent and does not raise an error.
ExifDirectory read_directories(const std::uint8_t* d, std::size_t n, const Header& h) {
    ExifDirectory out;
    out.byte_order = h.big ? ByteOrder::Big : ByteOrder::Little;
    IfdReader reader(d, n, h.big, h.bigtiff);
    std::map<std::uint16_t, std::uint64_t> subs;
    if (auto main = reader.read(h.first, {IFD_EXIF, IFD_GPS}, subs)) out.main = std::move(*main);
    std::map<std::uint16_t, std::uint64_t> inner, none;
    // The main directory must have been read before this, as that fills subs. If the offset
    // repeats one already read, the result is nullopt.
    if (subs.count(IFD_EXIF)) out.exif = reader.read(subs[IFD_EXIF], {IFD_INTEROP}, inner);
    if (subs.count(IFD_GPS)) out.gps = reader.read(subs[IFD_GPS], {}, none);
    if (out.exif && inner.count(IFD_INTEROP)) out.interop = reader.read(inner[IFD_INTEROP], {}, none);
    return out;
}

}  // namespace

// Expects data to start at the TIFF header itself, with nothing in front of it. Only a bad or
// BigTIFF header throws; damage further in gives a directory with fewer entries.
ExifDirectory parse_exif_block(const std::uint8_t* data, std::size_t size) {
    const auto header = tiff_header(data, size);
    if (!header || header->bigtiff) throw ValueError("not an EXIF block: bad TIFF header");
    return read_directories(data, size, *header);
}

namespace detail {

// In contrast to parse_exif_block(), this accepts BigTIFF and reports a bad header as nullopt
// instead of throwing.
std::optional<ExifDirectory> parse_tiff_file_directory(const std::uint8_t* data, std::size_t size) {
    const auto header = tiff_header(data, size);
    if (!header) return std::nullopt;
    return read_directories(data, size, *header);
}

// ---- XMP orientation ----------------------------------------------------------

std::optional<int> xmp_orientation(const std::uint8_t* data, std::size_t size) {
    static constexpr std::string_view key = "tiff:Orientation";
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // This is a plain text search, not XML parsing. It goes on after each hit that has no digit
    // behind it, such as a closing tag.
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        std::size_t p = at + key.size();
        if (text.substr(p, 2) == "=\"") p += 2;
        else if (text.substr(p, 1) == ">") p += 1;
        else continue;
        // Reads one digit, so the result is between 0 and 9: both ="6" and >6 give 6. The range is
        // not narrowed to valid orientations.
        if (p < text.size() && text[p] >= '0' && text[p] <= '9') return text[p] - '0';
    }
    return std::nullopt;
}

void merge_xmp_orientation(ExifDirectory& exif, const std::uint8_t* xmp, std::size_t size) {
    // An orientation already in the main directory wins, whatever its value; XMP only fills the
    // gap.
    if (exif.find(TAG_ORIENTATION)) return;
    const auto value = xmp_orientation(xmp, size);
    if (!value) return;
    // A directory that had nothing gets an order of its own, so it serialises like any other.
    if (exif.byte_order == ByteOrder::None) exif.byte_order = ByteOrder::Big;
    exif.main[TAG_ORIENTATION] = ExifValue::shorts({std::uint16_t(*value)});
}

// ---- multi-picture index ---------------------------------------------------------

std::uint32_t mpo_picture_count(const std::uint8_t* data, std::size_t size) {
    // "MPF\0", then a TIFF-style header; tag 45057 (NumberOfImages) in the first directory.
    if (!starts_with(data, size, std::string_view("MPF\0", 4))) return 0;
    // Offsets in this index count from the header after the four signature bytes, so the reader
    // gets a block that starts there.
    const std::uint8_t* d = data + 4;
    const std::size_t n = size - 4;
    const auto header = tiff_header(d, n);
    if (!header || header->bigtiff) return 0;
    IfdReader reader(d, n, header->big, false);
    std::map<std::uint16_t, std::uint64_t> none;
    const auto ifd = reader.read(header->first, {}, none);
    if (!ifd) return 0;
    const auto it = ifd->find(45057);
    if (it == ifd->end()) return 0;
    const auto count = it->second.integer();
    // A missing, non-integer, zero or negative count is reported as 0, the same as when there is
    // no index at all.
    return count && *count > 0 ? std::uint32_t(std::min<std::int64_t>(*count, 0xffffffff)) : 0;
}

// ---- raw profile text ---------------------------------------------------------

std::optional<Bytes> decode_raw_profile(std::string_view text) {
    // "\n<name>\n<length>\n<hex lines...>": the length stands on the third line.
    std::size_t pos = 0;
    // Skips two line breaks, the leading one and the one after the name, and leaves pos at the
    // start of the length line.
    for (int line = 0; line < 2; ++line) {
        pos = text.find('\n', pos);
        if (pos == std::string_view::npos) return std::nullopt;
        ++pos;
    }
    while (pos < text.size() && text[pos] == ' ') ++pos;
    std::uint64_t length = 0;
    std::size_t digits = 0;
    // The limit of 12 digits keeps the sum far below the 64-bit range.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 12) {
        length = length * 10 + std::uint64_t(text[pos] - '0');
        ++pos, ++digits;
    }
    // Each byte takes two hex digits, so a length above half the text cannot be met. Refusing it
    // here also keeps the reserve below from asking for more than the text could fill.
    if (!digits || length > text.size() / 2) return std::nullopt;
    Bytes out;
    out.reserve(std::size_t(length));
    // Holds the first digit of a pair until its partner arrives; -1 means none is waiting. Pairs
    // may therefore be split by a line break.
    int high = -1;
    for (; pos < text.size() && out.size() < length; ++pos) {
        const char c = text[pos];
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;  // line breaks and blanks between the digits
        if (high < 0) high = v;
        else {
            // The digits 4 and 5 join to 4 << 4 | 5 = 0x45.
            out.push_back(std::uint8_t(high << 4 | v));
            high = -1;
        }
    }
    // Text that runs out early gives nullopt instead of a shortened profile. Characters after the
    // stated length are not looked at.
    if (out.size() != length) return std::nullopt;
    return out;
}

}  // namespace detail
}  // namespace brisora::photo_io
