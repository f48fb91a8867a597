// Partial transcripts handed to the caller's callback while a stream runs.
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualTokenizer.hpp"

namespace sonvex {

void StreamingNemotronMultilingualAsrManager::publishPartialTranscriptLocked(const PartialCallback& callback,
                                                                             bool /*final*/) {
    if (!callback || !tokenizer_ || partialPublicationSuppressionDepth_ > 0) return;
    callback(tokenizer_->decode(accumulatedTokenIds_).text);
}

}  // namespace sonvex
