#pragma once

#include <string>
#include <string_view>
#include <vector>

// Unicode forms of UTF-8 text: case mapping, normalisation, diacritic
// folding, canonical equivalence and user-perceived characters, independent
// of any locale. Every function throws UnicodeError (UnicodeText.hpp) for
// text that is not valid UTF-8.
namespace platform::unicode {

/// The full default lower-case mapping (one scalar may become several),
/// without locale tailoring: "İ" becomes "i̇" everywhere, Σ becomes ς at the
/// end of a word.
std::string lowercased(std::string_view text);

/// The full lower-case mapping of each scalar on its own, without context:
/// Σ becomes σ wherever it stands. Word comparisons that must not depend on
/// a letter's neighbours use this.
std::string lowercasedByScalar(std::string_view text);

/// The full default upper-case mapping, without locale tailoring: "ß"
/// becomes "SS".
std::string uppercased(std::string_view text);

/// Normalisation form NFKC (compatibility decomposition, then canonical
/// composition).
std::string nfkc(std::string_view text);

/// Normalisation form NFC (canonical decomposition, then canonical
/// composition): "e" and a combining acute become "é"; compatibility
/// characters such as "ﬁ" are kept.
std::string nfc(std::string_view text);

/// Normalisation form NFD (canonical decomposition).
std::string nfd(std::string_view text);

/// The text with its diacritical marks removed: decomposed, every
/// nonspacing mark dropped, recomposed. "Zoë" becomes "Zoe", "ﬁ" and "ø"
/// (no decomposition to a mark) stay.
std::string foldingDiacritics(std::string_view text);

/// The text folded for comparison without case, diacritic and width
/// distinctions: case-folded, diacritical marks dropped (as
/// foldingDiacritics), and full-width and half-width forms replaced by
/// their ordinary forms ("Ｃａｔ" and "cat" fold alike).
std::string foldingCaseDiacriticsAndWidth(std::string_view text);

/// Whether the two texts are canonically equivalent ("é" precomposed and
/// "e" + U+0301 are).
bool canonicallyEqual(std::string_view a, std::string_view b);

/// The extended grapheme clusters of the text, in order, each as UTF-8.
std::vector<std::string> graphemeClusters(std::string_view text);

/// The text with every malformed UTF-8 sequence replaced by U+FFFD; never
/// throws. Valid text comes back unchanged.
std::string repairingUtf8(std::string_view text);

/// Categories as the text code asks for them.
bool isLetterOrMark(char32_t scalar);     // L* or M*
bool isControlOrFormat(char32_t scalar);  // Cc or Cf
bool isDecimalDigit(char32_t scalar);     // Nd
bool isAlphabetic(char32_t scalar);       // the Alphabetic property
bool isNumeric(char32_t scalar);          // any numeric type (Nd, Nl, No and CJK numerals)
bool isUppercase(char32_t scalar);        // the Uppercase property
bool isLowercase(char32_t scalar);        // the Lowercase property

}  // namespace platform::unicode
