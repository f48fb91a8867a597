#pragma once

#include <string>
#include <string_view>

namespace sonvex {

// Punctuation that clings to a transcript word: what may trail it (. , ! ? ;
// : … ) ] } " ” ») and what may lead it (( [ { " “ « ¿ ¡). Each test takes
// one character.
bool isTrailingWordPunctuation(std::string_view character);
bool isLeadingWordPunctuation(std::string_view character);

// The text cut at spaces, each piece without its leading and trailing word
// punctuation, pieces left empty dropped, joined with single spaces.
std::string strippingWordPunctuation(std::string_view text);

}  // namespace sonvex
