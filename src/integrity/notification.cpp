/*
 * Builds the texts for unattended checks and repairs and passes a notification to one process-wide
 * handler. The text builders return an empty string when nothing failed; showToast does not test
 * for that, so the caller decides whether to show anything.
 */
#include "integrity/notification.h"

#include <utility>

namespace ovl::integrity {
namespace {

// The static starts out as an empty function, so showToast returns false until setToastHandler has
// stored a handler.
ToastHandler& toastHandler() {
    static ToastHandler handler;
    return handler;
}

}  // namespace

// Zero takes the plural, as in "0 archives".
std::string pluralCount(std::int32_t count, std::string_view singular, std::string_view plural) {
    return std::to_string(count) + " " + std::string(count == 1 ? singular : plural);
}

std::string scheduledCheckToastText(std::int32_t failed, std::int32_t total) {
    if (failed <= 0) return {};
    return "The scheduled check looked at " + pluralCount(total, "archive", "archives") + " and " +
           pluralCount(failed, "archive needs", "archives need") +
           " attention. Nothing was changed. Open Ostrandvale to see what, and to repair from another copy.";
}

std::string scheduledRepairToastText(std::int32_t copiesFailed, std::int32_t copiesRepaired) {
    if (copiesFailed <= 0) return {};
    std::string text = "The scheduled repair could not repair " + pluralCount(copiesFailed, "copy", "copies") + ".";
    // With 2 failed and 1 repaired the text reads "could not repair 2 copies. The other 1 copy was
    // checked and repaired."
    if (copiesRepaired > 0) {
        text += " The other " + pluralCount(copiesRepaired, "copy was", "copies were") + " checked and repaired.";
    }
    return text + " Nothing was deleted. Open Ostrandvale to see which, and why.";
}

void setToastHandler(ToastHandler handler) { toastHandler() = std::move(handler); }

bool showToast(std::string_view title, std::string_view body) {
    try {
        const ToastHandler& handler = toastHandler();
        return handler ? handler(title, body) : false;
    } catch (...) {
        return false;
    }
}

}  // namespace ovl::integrity
