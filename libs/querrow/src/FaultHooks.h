// Named points where tests inject a failure. A hook that is set is called with the
// point's name ("commit:<procedure>", "migration:<version>") just before the
// transaction there commits; when it throws, the transaction is rolled back and the
// call fails as a database failure does. Unset in production.
#pragma once

#include <functional>
#include <string>

namespace querrow::detail {

using FaultHook = std::function<void(const std::string& point)>;
void setFaultHook(FaultHook hook);
void faultPoint(const std::string& point);

}  // namespace querrow::detail
