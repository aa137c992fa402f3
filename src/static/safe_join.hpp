#pragma once
// Turning a URL path into a file-system path below a document root, refusing every result
// that lies outside the root once symbolic links are resolved.

#include <optional>
#include <string>
#include <string_view>

namespace kirvo::router {

// `root` byte for byte, then each segment of `relative` that is not empty, "." or "..", each
// after a "/" unless the text so far is empty or ends with "/". A ".." is dropped, never
// resolved: a/../b gives root/a/b.
std::string build_joined_path(std::string_view root, std::string_view relative);

// Whether `path` equals `base` or lies below it, comparing whole components (/srv/site holds
// /srv/site/a but not /srv/sitex). Both are expected in canonical form.
bool path_within(std::string_view path, std::string_view base) noexcept;

// Whether two paths have the same components (runs of "/" and a trailing "/" do not count).
bool same_components(std::string_view a, std::string_view b) noexcept;

// Whether `path` (a path built below `root`) lies inside the root: its canonical form, or when
// it does not exist the canonical form of its nearest existing ancestor, starts with the
// canonical root. A root that cannot be canonicalised holds nothing. When the check fails
// against a cached canonical root, the root is canonicalised again (it may have moved) and the
// check repeated once. Blocking file-system calls on the calling thread.
bool contained_in_root(std::string_view root, std::string_view path);

// The joined path of `root` and `relative`, or nothing when it would lie outside the root.
std::optional<std::string> safe_join_path(std::string_view root, std::string_view relative);

}  // namespace kirvo::router
