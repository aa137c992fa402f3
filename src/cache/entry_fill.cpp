/*
 * Streams an answer's body into a temporary file and turns it into a stored entry at the end. Both
 * append calls open that file on first use; finish supplies the clock, and commit checks the
 * length, builds the metadata, closes and renames the body and then writes the metadata. temp_,
 * fd_ and committed_ record how far the fill got, and the destructor decides from them whether a
 * file has to be removed.
 */
#include "cache/entry_fill.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "cache/metadata.hpp"
#include "core/text.hpp"

namespace kirvo::cache {

namespace {

std::optional<std::string> first_value(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
    for (const auto& [n, v] : headers)
        if (core::iequals(n, name)) return v;
    return std::nullopt;
}

// Unsigned addition wraps, so a sum below an operand means overflow. UINT64_MAX - 1 plus 60 gives
// UINT64_MAX, where the wrapped sum of 58 would be an expiry long past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

}  // namespace

std::optional<std::uint64_t> stored_length(const std::vector<std::pair<std::string, std::string>>& headers) {
    const std::optional<std::string> v = first_value(headers, "content-length");
    if (!v) return std::nullopt;
    // A value that does not parse gives the same empty result as a missing header, so commit then
    // has no length to compare with.
    return core::parse_plain_u64(core::trim_ascii(*v));
}

std::vector<std::pair<std::string, std::string>> stored_header_pairs(
    std::vector<std::pair<std::string, std::string>> headers, std::uint64_t length) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(headers.size() + 1);
    bool length_set = false;
    for (auto& [name, value] : headers) {
        if (core::iequals(name, "transfer-encoding")) continue;
        if (core::iequals(name, "content-length")) {
            // The first content-length keeps its place and gets the real length, later ones are
            // dropped. With length 12, the pairs content-length 9, etag x, content-length 12
            // become content-length 12, etag x.
            if (length_set) continue;
            length_set = true;
            value = std::to_string(length);
        }
        out.emplace_back(std::move(name), std::move(value));
    }
    if (!length_set) out.emplace_back("content-length", std::to_string(length));
    return out;
}

EntryFill::EntryFill(EntryPaths paths, FillHead head, std::string recent_id)
    : paths_(std::move(paths)), head_(std::move(head)), recent_id_(std::move(recent_id)) {}

EntryFill::~EntryFill() {
    (void)fd_.close();
    // After the commit the rename has moved the file away from temp_; an empty temp_ means that
    // none was created.
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

core::Status EntryFill::open_temp() {
    if (fd_.valid()) return {};
    // The descriptor is closed but a file was already started or stored. A fresh one would hold
    // just the later bytes, so the fill cannot go on.
    if (committed_ || !temp_.empty()) return files::file_error("failed to write cache file", paths_.body, EBADF);
    const std::string dir = paths_.body.substr(0, paths_.body.rfind('/'));
    if (int err = files::make_private_dirs(dir); err != 0)
        return files::file_error("failed to create cache directory", dir, err);
    temp_ = files::temp_path_beside(paths_.body);
    fd_ = files::Fd(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_.valid()) {
        const int err = errno;
        // Forgotten, so that the destructor does not unlink a file this fill did not create, as
        // when O_EXCL met an existing one.
        temp_.clear();
        return files::file_error("failed to create cache file", paths_.body, err);
    }
    return {};
}

core::Status EntryFill::append_bytes(std::string_view bytes) {
    KIRVO_TRY_VOID(open_temp());
    if (int err = files::write_all(fd_.get(), bytes); err != 0)
        return files::file_error("failed to write cache file", temp_, err);
    return {};
}

core::Status EntryFill::append(std::span<const core::BodyChunk> chunks) {
    for (const core::BodyChunk& chunk : chunks) {
        if (const std::string* bytes = chunk.bytes()) {
            KIRVO_TRY_VOID(append_bytes(*bytes));
            continue;
        }
        // A file segment is copied a block at a time.
        const core::FileRange& range = *chunk.file();
        std::string block;
        for (std::uint64_t off = 0; off < range.length;) {
            // A range of 150000 bytes is copied as 65536, 65536 and 18928 bytes, which keeps
            // memory use to one block.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(range.length - off, 64 * 1024));
            block.resize(n);
            // A failure without a positive errno is reported as EIO.
            if (int err = core::read_file_at(*range.file, block.data(), n, range.offset + off); err != 0)
                return files::file_error("failed to read answer file for", paths_.body, err > 0 ? err : EIO);
            KIRVO_TRY_VOID(append_bytes(block));
            off += n;
        }
    }
    return {};
}

core::Status EntryFill::finish(std::uint64_t total) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock before 1970 counts as second 0; the bare cast would turn the negative count into a
    // huge expiry.
    return commit(total, secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
}

core::Status EntryFill::commit(std::uint64_t total, std::uint64_t now) {
    // Checked before head_.headers is moved from below. A declared 100 with a total of 80 fails
    // ahead of the renames, so the destructor still removes the temporary file.
    if (const auto declared = stored_length(head_.headers); declared && *declared != total)
        return core::KirvoError::io(core::IoError::custom(
            EIO, fmt::format("cache fill of {} ended after {} of {} bytes", paths_.body, total, *declared)));
    KIRVO_TRY_VOID(open_temp());  // an empty body has written nothing yet

    CacheMetadata m;
    m.status = head_.status;
    m.headers = stored_header_pairs(std::move(head_.headers), total);
    // The stale time starts at the expiry, not at now: with now 1000, a ttl of 60 and 30 stale
    // seconds, expires_at is 1060 and stale_until 1090.
    m.expires_at = saturating_add(now, head_.ttl_secs);
    if (head_.stale_secs) m.stale_until = saturating_add(m.expires_at, *head_.stale_secs);
    m.etag = first_value(m.headers, "etag");
    m.last_modified = first_value(m.headers, "last-modified");
    const std::string document = write_metadata(m);

    // An error the kernel reports late surfaces here, while a body stored earlier is still
    // untouched.
    if (int err = fd_.close(); err != 0) return files::file_error("failed to write cache file", paths_.body, err);
    if (::rename(temp_.c_str(), paths_.body.c_str()) != 0)
        return files::file_error("failed to write cache file", paths_.body, errno);
    committed_ = true;
    // The body first, the metadata last: a reader that finds the new metadata finds its body.
    return files::replace_file(paths_.metadata, document);
}

void EntryFill::settled(const core::Status& outcome) {
    // These steps do not depend on the outcome: after a failed fill the waiters must be woken too,
    // and the report runs with the lock already free.
    if (!recent_id_.empty()) files::forget_recent_entry(recent_id_);
    lock_.release();
    if (report_) report_(outcome);
}

}  // namespace kirvo::cache
