// Adding a new highest version to a document's index.xml in place: the new version
// element is written where the closing "</index>" stands, followed by that closing
// text again, so a put costs the same whatever the length of the document's history
// (a whole rewrite writes and flushes every earlier element too). The bytes that
// result are the bytes a whole rewrite would write when the file was written by this
// system's writer; for other writers the file still holds the same index.
//
// Crashes: before the file changes, the append mark "index.xml.append.tmp" is made
// complete (written and flushed under its own name, then the folder synced): it holds the
// offset of the closing text, the inode of the index file and the old bytes from that
// offset to the end. The old index is therefore always the file's first `cut` bytes
// followed by the kept tail, whatever a killed append left after the offset. A mark cut
// short by a crash while it was written reads as no mark (its lengths do not add up),
// and then the index file was not touched yet. Undoing rebuilds those
// bytes and writes them as a new file renamed over index.xml (a new inode, so no cache
// of parsed index files can take it for the appended one), or, when the disk has no
// room for a new file, puts the tail back in place and cuts the file after it (which
// needs no room); then it removes the mark. The
// mark is also the mark of an unfinished operation, as the kept copy "index.xml.0.tmp"
// is: the recovery undoes the operation's other steps by the index it gives back, and
// removing it is the operation's commit point.
//
// The append of a stored new version is the last step of its put (its file is flushed,
// in place and its folder entry synced before the index changes): its mark also records
// the bytes the append writes. A file that holds exactly those bytes after the offset is
// then the put's committed state, and the recovery keeps it and only removes the mark.
// So its commit removes the mark without syncing the folder: a mark that a crash brings
// back names a complete append and changes nothing. Every later change of the index
// starts with a folder sync (its own mark or kept copy), after which such a mark cannot
// come back.
//
// The append is made under an exclusive flock of the index file, and this system's
// readers of the file hold it shared while they read, so no reader of ours parses a
// half-written element.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Files.h"

class VersionIndex;

// The append mark's name in the document folder.
inline constexpr const char kIndexAppendMark[] = "index.xml.append.tmp";
// The temporary files of complete index writes ("index.xml.tmp." and six characters):
// the recovery removes them as leftovers.
inline constexpr char kIndexTempStem[] = "index.xml.tmp.";
inline constexpr plat::TempName kIndexTempName{kIndexTempStem};
// The largest append mark that is read; the kept tail is at most kMaxIndexTailBytes.
inline constexpr size_t kMaxIndexAppendMarkBytes = 4096;
inline constexpr size_t kMaxIndexTailBytes = 256;

// What the append mark holds. Encoded as the text "<cut> <inode>\n" followed by the tail
// (the closing text, or the element written again in place and the closing text), or,
// with the appended bytes recorded, "<cut> <inode> <tail length> <appended length>\n"
// followed by the tail and the appended bytes (and nothing else).
struct IndexAppendMark {
  uint64_t cut = 0;      // offset of the closing "</index>" in the old file
  uint64_t inode = 0;    // the index file that was appended to
  std::string tail;      // the old file's bytes from `cut` to its end
  std::string appended;  // the bytes written from `cut` (a stored version's append); "" when not recorded

  std::string mzEncode() const;
  // False for bytes that are not a mark of this form (too long, a tail too long, not
  // ending with the closing text or starting with neither it nor an element, numbers
  // that do not scan, lengths that do not add up to the bytes, appended bytes that do
  // not start with an element and end with the closing text).
  static bool mbDecode(std::string_view bytes, IndexAppendMark& mark);
};

// Where the closing text of an index file's last bytes begins: the last "</index>",
// followed by nothing but blanks (space, tab, carriage return, line feed). `end` is the
// file's last bytes (at most kMaxIndexTailBytes); false when they end in another way.
bool gbFindIndexClosing(std::string_view end, size_t& at);

namespace IndexAppend {

// Test hook points of Append, in order: "index:after-keep" (the mark is complete),
// "index:after-entry" (the new element is written over the old closing text, which is
// not yet written again: the file is not well-formed) and "index:after-save" (the file
// holds the new index and is flushed). They go through the archive store's test hook.

// Appends the version's element to the index file at `indexPath`, when that can be
// done in place: `index` was loaded from the file as it is now (same inode, size and
// times, under the exclusive flock), in the current format, and differs from it only
// by the entry of `version`, which is higher than every other version of the index and
// written without references (ASCII only). With `keep`, the append mark is made first
// (the operation's first rewrite of the index); otherwise an earlier step of the
// operation already keeps the index as it was before the operation. After the append,
// `index` records the file as its own and the process's cache of parsed index files
// holds it, so the next load parses nothing.
// False, with nothing changed, when the append cannot be made (the caller rewrites the
// whole file). A failure after the mark was made undoes what was written and removes
// the mark, then throws E_ZLC_IO_ERROR (or the system's code).
//
// With `replaced`, the file already holds the version's element as its last one, with
// exactly these bytes (what the writer wrote for the entry before the change), and the
// element is written again in place (a first read that records its identifier): the
// same steps and the same mark, whose kept tail then begins with the old element. The
// new element is never shorter than the old one (false otherwise), and the old element
// and the closing text fit the kept tail.
//
// With `completeCounts` (the append of a stored new version, the last step of its put),
// the mark records the appended bytes: a complete append is then kept by the recovery
// and committed without a folder sync (above).
bool Append(const std::string& indexPath, VersionIndex& index, int32_t version, bool keep,
            std::string_view replaced = {}, bool completeCounts = false);

// True when the folder's mark records appended bytes and index.xml (the file the mark
// names) ends with exactly them at the mark's offset: the append is complete and counts.
bool AppendComplete(const std::string& folder);

// The bytes of the index as it was before the append that the folder's mark
// describes: the first `cut` bytes of index.xml and the kept tail. False when there is
// no readable mark, or index.xml is no longer the file that the mark names (then the
// mark describes nothing that is left).
bool ReadOriginal(const std::string& folder, std::string& bytes);

// The folder's mark, when it reads as one.
bool ReadMark(const std::string& folder, IndexAppendMark& mark);

// Gives index.xml the bytes of `original` (a new file renamed over it, flushed; on a
// failure of that, the mark's tail in place, as said above), then removes the append mark and syncs the folder. 0 or
// the errno of the failure (the mark stays for the next attempt).
int RestoreOriginal(const std::string& folder, const std::string& original);

// Undoes the append that the folder's mark describes (ReadOriginal, RestoreOriginal);
// a mark that describes nothing left is removed. True when the mark is gone.
bool Undo(const std::string& folder);

// Turns the append mark into a kept whole copy of the index from before the
// operation, "index.xml.0.tmp" (complete before the append mark goes), for an
// operation that rewrites the whole index after it appended to it: the rewrite gives
// index.xml a new inode, which the append mark cannot describe. The kept copy's path
// goes to `kept`. 0 or the errno of the failure.
int KeepWholeCopy(const std::string& folder, std::string& kept);

// Commits the append: removes the mark, and syncs the folder unless the append is
// complete and counts (AppendComplete), when a mark brought back by a crash changes nothing.
void Commit(const std::string& folder);

}  // namespace IndexAppend
