// HEIF/HEIC through libheif: the primary picture with its rotation applied, EXIF and ICC.
#include "photo/photo_io_private.h"

// standard library
#include <memory>
#include <vector>

// third-party
#include <libheif/heif.h>

namespace brisora::photo_io::detail {

namespace {

struct ContextDeleter {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
// The parameter is const because the smart pointer in read_heif holds a pointer to a const handle.
// The image deleter follows the same pattern.
struct HandleDeleter {
    void operator()(const heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageDeleter {
    void operator()(const heif_image* i) const { heif_image_release(i); }
};

// Turns libheif's error codes into exceptions. Unsupported file types or features become Refused,
// and everything else becomes IoError. The message pointer is tested because a null one cannot
// initialise a string.
void check(const heif_error& err) {
    if (err.code == heif_error_Ok) return;
    const std::string message = err.message ? err.message : "HEIF decoder failed";
    if (err.code == heif_error_Unsupported_filetype || err.code == heif_error_Unsupported_feature)
        throw Refused(message, Refused::Why::NotAPhoto);
    throw IoError(message);
}

/// The EXIF item: a 4-byte offset to the TIFF header, then the block.
void read_exif(const heif_image_handle* handle, Meta& meta) {
    heif_item_id id = 0;
    // There is room for one id, so only the first EXIF block is looked at.
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) < 1) return;
    const std::size_t size = heif_image_handle_get_metadata_size(handle, id);
    // An item below 4 bytes cannot hold the offset. The upper bound of 64 MiB applies before
    // memory is allocated for a size that comes from the file.
    if (size < 4 || size > (64u << 20)) return;
    Bytes item(size);
    if (heif_image_handle_get_metadata(handle, id, item.data()).code != heif_error_Ok) return;
    const std::uint32_t skip = load_u32(item.data(), true);
    // size is at least 4 here, so the subtraction cannot wrap. With a size of 100 and a skip of 6,
    // parsing starts at byte 10 and covers the remaining 90.
    if (skip > size - 4) {
        LOG.debug("HEIF EXIF item ignored: header offset outside the item");
        return;
    }
    try {
        meta.exif = parse_exif_block(item.data() + 4 + skip, size - 4 - skip);
    } catch (const ValueError& e) {
        LOG.debug("HEIF EXIF ignored: %s", e.what());
    }
}

}  // namespace

// With out null, only meta and facts are filled and no pixels are decoded. The smart pointers are
// declared in the order context, handle, image, so they are released in reverse.
void read_heif(const Source& src, Meta& meta, HeaderFacts& facts, Decoded* out) {
    std::unique_ptr<heif_context, ContextDeleter> ctx(heif_context_alloc());
    if (!ctx) throw IoError("cannot start the HEIF decoder");
    // The context reads straight from the caller's buffer, so src.data must stay valid until ctx
    // is gone.
    check(heif_context_read_from_memory_without_copy(ctx.get(), src.data, src.size, nullptr));
    heif_image_handle* raw_handle = nullptr;
    check(heif_context_get_primary_image_handle(ctx.get(), &raw_handle));
    std::unique_ptr<const heif_image_handle, HandleDeleter> handle(raw_handle);

    const bool has_alpha = heif_image_handle_has_alpha_channel(handle.get());
    facts.format = "HEIF";
    facts.has_transparency = has_alpha;
    // Negative sizes are raised to 0 first, since the unsigned conversion would turn them into
    // huge numbers. The test comes before any pixel memory is requested.
    check_pixel_limit(std::uint64_t(std::max(heif_image_handle_get_ispe_width(handle.get()), 0)),
                      std::uint64_t(std::max(heif_image_handle_get_ispe_height(handle.get()), 0)));
    // The decoder's size already has the file's rotation applied (the orientation stays 1).
    facts.width = heif_image_handle_get_width(handle.get());
    facts.height = heif_image_handle_get_height(handle.get());

    read_exif(handle.get(), meta);
    // An nclx profile describes the colours by code numbers and has no ICC bytes to copy.
    if (heif_image_handle_get_color_profile_type(handle.get()) != heif_color_profile_type_not_present &&
        heif_image_handle_get_color_profile_type(handle.get()) != heif_color_profile_type_nclx) {
        const std::size_t size = heif_image_handle_get_raw_color_profile_size(handle.get());
        Bytes icc(size);
        // meta.icc is set only after a successful read of a profile that is not empty.
        if (size && heif_image_handle_get_raw_color_profile(handle.get(), icc.data()).code == heif_error_Ok)
            meta.icc = std::move(icc);
    }
    // The decoder applies the file's rotation and mirroring: the tag must not turn it again.
    if (meta.exif.find(TAG_ORIENTATION)) meta.exif.main[TAG_ORIENTATION] = ExifValue::shorts({1});
    if (!out) return;

    heif_image* raw_image = nullptr;
    check(heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                            has_alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr));
    std::unique_ptr<const heif_image, ImageDeleter> image(raw_image);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    int stride = 0;
    // Rows can be padded, so stride may exceed width * channels. It is passed on to the sink
    // rather than recomputed.
    const std::uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int channels = has_alpha ? 4 : 3;
    if (!pixels || width <= 0 || height <= 0 || stride < width * channels)
        throw IoError("HEIF decoder returned no picture");
    // Orientation 1 is passed because the decoded rows are already turned.
    RowSink sink(width, height, 1, has_alpha);
    sink.put_u8_rows(0, height, pixels, std::size_t(stride), channels);
    out->format = "HEIF";
    out->rgb = sink.take_rgb();
    out->alpha = sink.take_alpha(true);
}

}  // namespace brisora::photo_io::detail
