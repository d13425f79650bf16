// Why a call of ours continues as a new call elsewhere: the far end
// forwarded it (an H.225.0 FACILITY callForwarded) or asks us to transfer it
// (callTransferInitiate). Kept apart so that the endpoint's public header can
// name it without the supplementary services' message types.
#pragma once

namespace h323 {

enum class FollowKind { Forward, Transfer };

// What became of a request to place a call that continues another.
enum class PlaceResult { Placed, Refused, Unplaceable, Failed };

inline const char* FollowKindName(FollowKind kind) { return kind == FollowKind::Forward ? "forward" : "transfer"; }

}  // namespace h323
