// The heal of cold-storage records that a kill left half-done: the one place where a
// record that says "on the media" is set right when the archive holds the version.
//
// A restore takes the version back into the archive first and marks the record
// restored after; a cold-storage run records the copy first and removes the version
// from the archive after. A kill between the two steps leaves a record that says the
// version is on the media while the archive holds it: the database never offers the
// version to cold storage again and the copy is never deleted. The heal makes such a
// record what a finished restore makes it:
//  1. the archive must hold the version (asked again just before),
//  2. the copy is opened through MediaCopy (the same checks as a restore: only a file
//     below a media folder of this server's schema for the record's tag that the
//     administrator registered for the vault); media that
//     is offline or a refused folder leaves everything as it is (a warning),
//  3. the record is marked restored, only while no operation lists the version (a run
//     that lists it finishes that version itself, and a version it has recorded but not
//     yet removed from the archive must keep its record),
//  4. the archive is asked once more; a version that left it meanwhile gets its mark
//     taken back and keeps its copy,
//  5. the copy is deleted unless another file took its name since step 2 (a run that
//     moved the version out again wrote it).
// Either the version is on the media with its record, or in the archive with its
// record marked restored and no copy: never lost, never claimed by both.
//
// Used by the restorer of reads (CSRestorer, under its per-version restore lock) and by
// every cold-storage run before its operation (gvHealBeforeRun, under the run's log
// lock). Each heal is one information line in the log; a failure is a warning.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ColdStorage.h"

namespace ColdStorage {

// True when the archive folder of the host holds the version (it has not moved it to
// cold storage); false also when the document's archive is not there.
bool gbArchiveHoldsVersion(ICorvane& host, int32_t documentId, int32_t version);

// Heals one record as above; `archiveHolds` asks the archive, `requestValue` is kept
// with the mark as a restore keeps its request's. True when the record was healed.
// Throws the plat::ComError of the database.
// `registered`: the vault's registered media folders (MediaCopy::gaRegisteredFolders).
bool gbHealMediaRecord(ISource& source, IErrLog& log, const MediaRecord& record, int32_t requestValue,
                       const std::function<bool()>& archiveHolds, const std::vector<std::string>& registered);

// What a run heals before its operation. With `dropUnlogged` (the run's log holds no
// operation, so an operation the database lists was begun by a run whose log is gone,
// moved aside as damaged): that operation is dropped, and each of its versions that the
// archive holds while the database does not record it on the media loses the copy (and
// the temporary copy) that the interrupted run left on the media. Then every record of
// the server that no operation lists is healed when the archive holds its version.
// Failures are warnings; nothing is thrown.
void gvHealBeforeRun(ICorvane& host, IErrLog& log, ISource& source, bool dropUnlogged);

}  // namespace ColdStorage
