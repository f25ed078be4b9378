#include "app/HelperRequest.h"

#include "app/FolderRegistration.h"
#include "app/RoadKeys.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/SecretStore.h"

namespace gui::app {

namespace {
constexpr size_t kMaxRegistryText = 1 << 20;  // far above any dialog's change
constexpr size_t kMaxSecret = 64 * 1024;
}  // namespace

size_t helperInputLimit(HelperVerb verb) {
    switch (verb) {
        case HelperVerb::Registry:
            return kMaxRegistryText;
        case HelperVerb::SecretStore:
        case HelperVerb::SecretCheck:
            return kMaxSecret;
        default:
            return 0;
    }
}

bool parseHelperRequest(const std::vector<std::string>& operands, HelperRequest& request, std::string& problem) {
    request = HelperRequest{};
    if (operands.size() == 1 && operands[0] == "registry") {
        request.verb = HelperVerb::Registry;
        return true;
    }
    if (operands.size() == 3 && operands[0] == "secret") {
        if (operands[1] == "store")
            request.verb = HelperVerb::SecretStore;
        else if (operands[1] == "check")
            request.verb = HelperVerb::SecretCheck;
        else if (operands[1] == "remove")
            request.verb = HelperVerb::SecretRemove;
        else {
            problem = "unknown secret verb \"" + operands[1] + "\"";
            return false;
        }
        request.operand = operands[2];
        return true;
    }
    if (operands.size() == 2 && operands[0] == "remove-folder") {
        request.verb = HelperVerb::RemoveFolder;
        request.operand = operands[1];
        return true;
    }
    if (operands.size() == 2 && operands[0] == "service" &&
        (operands[1] == "start" || operands[1] == "stop" || operands[1] == "notify")) {
        request.verb = HelperVerb::Service;
        request.operand = operands[1];
        return true;
    }
    problem = operands.empty() ? "no verb" : "unknown verb or wrong operands: \"" + operands[0] + "\"";
    return false;
}

long checkHelperRequest(const HelperRequest& request, std::string_view input, std::string& problem) {
    if (input.size() > helperInputLimit(request.verb)) {
        problem = "standard input too long";
        return ERROR_INVALID_PARAMETER;
    }
    switch (request.verb) {
        case HelperVerb::Registry: {
            const LONG rc = plat::regCheckImport(input, roadMayChange, &problem);
            if (rc == ERROR_ACCESS_DENIED) problem = "a key or value the configuration program does not change: " + problem;
            return rc;
        }
        case HelperVerb::SecretStore:
        case HelperVerb::SecretCheck:
        case HelperVerb::SecretRemove:
            if (!plat::isSecretName(request.operand)) {
                problem = "not a secret's name";
                return ERROR_INVALID_NAME;
            }
            return ERROR_SUCCESS;
        case HelperVerb::Service:
            return ERROR_SUCCESS;
        case HelperVerb::RemoveFolder:
            if (!isFolderPath(request.operand)) {
                problem = "not a folder of the tree";
                return ERROR_INVALID_PARAMETER;
            }
            return ERROR_SUCCESS;
    }
    return ERROR_INVALID_PARAMETER;
}

}  // namespace gui::app
