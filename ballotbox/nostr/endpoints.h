// The two key-form endpoints: npub to hex (/decode_npub) and hex to npub
// (/encode_npub). They use no room data and behave alike under every prefix.
#pragma once

#include "http/message.h"

namespace nostr {

// POST {"npub": text}. Answers 200 {"hex": 64 lower-case digits}; 405 "Method
// not allowed"; 400 "Failed to read request" for a body the server could not
// read; 400 "Invalid request" for a body that is not a request object (null
// counts as one without members);
// 400 with decodeNpub's error text unchanged ("failed to decode npub: ...",
// "expected npub prefix, got nsec"). Logs nothing.
web::Response decodeNpubEndpoint(const web::Request& req);

// POST {"hex": text}. Answers 200 {"npub": text}; 405 "Method not allowed";
// 400 "Failed to read request"; 400 "Invalid request"; 400 "Failed to encode: failed to decode
// public key hex: <reason>" when the text is not hexadecimal of even length (any even length is
// encoded, the empty text included). Logs nothing.
web::Response encodeNpubEndpoint(const web::Request& req);

}  // namespace nostr
