// The organisation's Kubernetes label domain. Every object we label or
// recognise (registry Secrets, verification Pods and their NetworkPolicy)
// uses this one value, so a selector written for one matches the others.
#pragma once

#include <string_view>

namespace registrysession {

inline constexpr std::string_view kOrganisationLabelDomain = "quarnel.com";

}  // namespace registrysession
