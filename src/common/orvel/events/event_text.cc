#include "common/orvel/events/event_text.h"

#include "common/util/log_categories.h"

namespace kry::event_text {

bool ShowsSecrets() { return g_LogPrintKey.get() != 0; }

std::string_view Masked(std::string_view secret) { return ShowsSecrets() ? secret : "******"; }

}  // namespace kry::event_text
