#pragma once

// Prefix of every diagnostic the daemon prints.
inline constexpr char program_name[] = "kelvo_ntpdate";
