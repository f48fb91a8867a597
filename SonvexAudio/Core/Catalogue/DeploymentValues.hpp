#pragma once

#include <string_view>

// Where this build of the SDK publishes its models. These values tie the SDK to
// one deployment of the model repository service; change them together with
// the published repositories, never one at a time.
namespace sonvex::deployment {

// The public model repository service, used unless the registry is pointed
// elsewhere.
inline constexpr std::string_view modelRepositoryBaseURL = "https://huggingface.co";

// Organisation that publishes every model repository but one.
inline constexpr std::string_view modelOrganization = "sonvexinference";

// Organisation that publishes the Pelnar 2.5 repository.
inline constexpr std::string_view pelnarOrganization = "pelnar-speech";

// Commit of the Pelnar 2.5 repository that the SDK was validated against.
inline constexpr std::string_view pelnar25Revision = "7c41e9b05d2a86f3e1b4c9a07d58e2f61b3a94c8";

// Commit of the speaker-diarization repository. The voice program ships the
// "speaker-diarization" folder in its resources and loads it offline, so the
// revision marker of that bundled folder must hold exactly this value, or the
// model cache treats the folder as stale.
inline constexpr std::string_view diarizerRevision = "3f9a6d2c81e04b7a95c3d1e8f60b2a47c9e5d813";

}  // namespace sonvex::deployment
