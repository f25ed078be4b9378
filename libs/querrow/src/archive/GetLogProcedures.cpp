// The file-retrieval log.
#include "GetLogProcedures.h"
#include "Procedure.h"

namespace querrow::archive {

// Inserts the records one at a time in list order within a single transaction, so a database
// failure on one leaves none of the call's records stored.
HRESULT GetLogProcedures::mhWriteCorvaneGetLogs(const Lst<GetLogInfo>& records) {
  return querrow::detail::runProcedure(mgr_, "mhWriteCorvaneGetLogs", [&](soci::session& s) {
    // GetNext returns the current record and advances pos, so the loop needs no step of its own;
    // an empty list inserts nothing and succeeds.
    for (LstPosition pos = records.GetHeadPosition(); pos;) {
      const GetLogInfo& r = records.GetNext(pos);
      int failed = r.miFailed, kind = r.miLogKind, number = r.miLogNumber, fileId = r.miFileId, revision = r.miRevision;
      double date = r.mdDate;
      std::string text2 = r.moText2.str(), text3 = r.moText3.str(), fileName = r.moFileName.str(),
                  text1 = r.moText1.str(), computer = r.moComputerName.str(), reserved = r.moReserved.str();
      // Values bind by position, so the soci::use calls must follow the column list: text1 comes
      // ninth, after fileId.
      s << "INSERT INTO cv_get_log (failed, log_date, log_kind, text2, text3, log_number, file_name, file_id,"
           " text1, computer_name, revision, reserved) VALUES (:a, :b, :c, :d, :e, :f, :g, :h, :i, :j, :k, :l)",
          soci::use(failed), soci::use(date), soci::use(kind), soci::use(text2), soci::use(text3), soci::use(number),
          soci::use(fileName), soci::use(fileId), soci::use(text1), soci::use(computer), soci::use(revision),
          soci::use(reserved);
    }
    return S_OK;
  });
}

}  // namespace querrow::archive
