/*
 * Keeps what is known of a version's files as records in its directory, and rebuilds the look-ups
 * over them when it is loaded. The files record decides: load() reads it first, and without a
 * usable one returns an object whose known() is false, whatever else the directory holds. The
 * manifest and its signatures then add a release to the list. The constructor indexes both, by
 * position in listed_ and by pointers into release_, so neither may change afterwards.
 */
#include "cache/version_files.h"

#include "base/file_modes.h"
#include "base/json_strict.h"
#include "base/json_writer.h"
#include "cache/layout.h"
#include "cache/upstream_docs.h"
#include "platform/fs.h"

namespace pw {
namespace {

namespace json = boost::json;


// The colon ends the size's digits, so "12:3" and "123:" stay different keys.
std::string contentKey(const ReleaseFile& file) {
  return std::to_string(file.size) + ":" + std::string(file.sha256.begin(), file.sha256.end());
}

std::string recordOf(const std::vector<ListedFile>& listed) {
  JsonWriter w;
  w.beginObject().member("files").beginArray();
  for (const ListedFile& f : listed) {
    w.beginObject();
    w.member("path").string(f.path);
    w.member("etag").string(f.etag);
    w.member("last_modified").string(f.lastModified);
    w.endObject();
  }
  w.endArray().endObject();
  return w.str() + "\n";
}

// A missing member and one that is not a string both give "". For an etag that means no validator;
// for a path it makes readRecord refuse the record.
std::string textMember(const json::object& object, std::string_view name) {
  const json::value* v = object.if_contains(name);
  const json::string* s = v ? v->if_string() : nullptr;
  return s ? std::string(*s) : std::string();
}

// The record's files; none when it cannot be read (the version is then
// treated as one whose files are not known).
std::optional<std::vector<ListedFile>> readRecord(std::string_view bytes) {
  auto [doc, err] = readStrictJson(bytes);
  const json::object* top = err ? nullptr : doc.if_object();
  const json::value* files = top ? top->if_contains("files") : nullptr;
  if (!files || !files->is_array()) return std::nullopt;
  std::vector<ListedFile> listed;
  for (const json::value& v : files->get_array()) {
    const json::object* f = v.if_object();
    if (!f) return std::nullopt;
    ListedFile file{textMember(*f, "path"), textMember(*f, "etag"), textMember(*f, "last_modified")};
    // One bad entry refuses the whole record: with a shortened list, lists() would deny files that
    // the version has.
    if (!file.path.starts_with('/')) return std::nullopt;
    listed.push_back(std::move(file));
  }
  return listed;
}

}  // namespace

std::string requestPathOf(const ReleaseFile& file) { return "/" + file.path; }

VersionFiles::VersionFiles(std::vector<ListedFile> listed, std::optional<Release> release)
    : known_(true), listed_(std::move(listed)), release_(std::move(release)) {
  // emplace keeps the first of equal paths: for "/a", "/b", "/a", find("/a") gives index 0, while
  // listed_ keeps all three.
  for (size_t i = 0; i < listed_.size(); ++i) byPath_.emplace(listed_[i].path, i);
  if (!release_) return;
  for (const ReleaseFile& f : release_->manifest.files) {
    // Points into the member release_, not the moved-from parameter.
    entries_.emplace(requestPathOf(f), &f);
    byContent_.emplace(contentKey(f), &f);
  }
}

std::shared_ptr<const VersionFiles> VersionFiles::load(const std::string& dir) {
  // The version's own records are never read through a link: what one
  // names could vouch for files that are not the version's.
  auto [record, recordErr] = fs::readRegularFile(Layout::filesRecordOf(dir));
  std::optional<std::vector<ListedFile>> listed = recordErr ? std::nullopt : readRecord(record);
  if (!listed) return std::make_shared<const VersionFiles>();

  std::optional<Release> release;
  // A manifest that cannot be read leaves the version known by its list alone, without a release.
  if (auto [bytes, err] = fs::readRegularFile(Layout::manifestOf(dir)); !err) {
    auto [manifest, readErr] = readReleaseManifest(bytes);
    // A version whose manifest went bad has files that nothing vouches for.
    if (readErr) return std::make_shared<const VersionFiles>();
    // Failing to read the signatures costs only them: the manifest is kept, with "" in their
    // place.
    auto [signatures, sigErr] = fs::readRegularFile(Layout::signaturesOf(dir), kSignaturesDoc.sizeLimit);
    release = Release{std::move(manifest), std::move(bytes), sigErr ? std::string() : std::move(signatures)};
  }
  return std::make_shared<const VersionFiles>(std::move(*listed), std::move(release));
}

Error VersionFiles::write(const std::string& dir) const {
  if (release_) {
    if (Error err = fs::writeFileAtomic(Layout::manifestOf(dir), release_->bytes, kFileMode)) return err;
    if (release_->trusted()) {
      if (Error err = fs::writeFileAtomic(Layout::signaturesOf(dir), release_->signatures, kFileMode)) return err;
    }
  }
  // Last, since load() needs this record to count the version as known: an earlier failure returns
  // before it is written.
  return fs::writeFileAtomic(Layout::filesRecordOf(dir), recordOf(listed_), kFileMode);
}

const ListedFile* VersionFiles::find(std::string_view p) const {
  auto it = byPath_.find(std::string(p));
  return it == byPath_.end() ? nullptr : &listed_[it->second];
}

const ReleaseFile* VersionFiles::entry(std::string_view p) const {
  auto it = entries_.find(std::string(p));
  return it == entries_.end() ? nullptr : it->second;
}

// The entry found may have another path than `file`; among equal contents, the manifest's first
// wins.
const ReleaseFile* VersionFiles::sameContent(const ReleaseFile& file) const {
  auto it = byContent_.find(contentKey(file));
  return it == byContent_.end() ? nullptr : it->second;
}

}  // namespace pw
