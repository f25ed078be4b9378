// The log lines of the replication code. Every line goes through the server's log sink
// in the category of replication (kCatReplication). An information or warning line is
// written only when every bit of its level lies within the sink's level mask (level 0
// always passes); an error line always is. A line is the message, a line break, the
// detail (or the object's description lines) and a line break.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "platform/Types.h"

// Something that describes itself in lines, each ended by a line break (a download job).
class DescribedObject {
 public:
  virtual void mvDescribe(std::ostream& out) const = 0;

 protected:
  ~DescribedObject() = default;
};

void gvLogWarningWithDetail(HRESULT code, const std::string& message, const std::string& detail,
                            const std::string& source, WORD category, uint32_t level);
// Information with code 0.
void gvLogInformationWithDetail(const std::string& message, const std::string& detail, const std::string& source,
                                WORD category, uint32_t level);
void gvLogJobError(HRESULT code, const std::string& message, const DescribedObject& job, const std::string& source,
                   WORD category);
// Information with code 0.
void gvLogJobInformation(const std::string& message, const DescribedObject& job, const std::string& source,
                         WORD category, uint32_t level);
void gvLogJobWarning(HRESULT code, const std::string& message, const DescribedObject& job, const std::string& source,
                     WORD category, uint32_t level);
// The server's line about an object: information with code 0, as gvLogJobInformation.
inline void gvLogObject(const std::string& message, const DescribedObject& object, const std::string& source,
                        WORD category, uint32_t level) {
  gvLogJobInformation(message, object, source, category, level);
}
