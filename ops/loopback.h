// What keeps an operator's port to the operator's own tools: a web page that
// the operator's browser shows (over an SSH forward of the port, say) can
// neither read the port under a name of its own nor send it a form.
#pragma once

#include <optional>
#include <string_view>

#include "http/message.h"

namespace ops {

// Whether a Host value names this machine's loopback interface: "localhost"
// (any letter case), an IPv4 address of 127.0.0.0/8 in dotted decimal, or a
// bracketed IPv6 loopback address ("[::1]", or "[::ffff:127.0.0.1]"), each
// with or without ":" and a port of 1 to 5 digits. Anything else is refused,
// a trailing dot and names below "localhost" included: only a name that no
// one else's DNS can point at 127.0.0.1 is taken.
bool loopbackHost(std::string_view host);

// Whether an Origin value is a page served from such a host over plain HTTP
// ("http://127.0.0.1:9082"); "null" and every other origin are not.
bool loopbackOrigin(std::string_view origin);

// The check that every request to an operator's port meets before its route:
// nothing when it may go on; otherwise 421 "Misdirected Request" for a Host
// that loopbackHost refuses (an HTTP/1.0 request without one is taken as sent
// to the loopback address it reached); and for any method but GET and HEAD,
// 403 when an Origin is not loopbackOrigin, when Sec-Fetch-Site says
// "cross-site", or when the Content-Type is one a web form can send without
// asking first (application/x-www-form-urlencoded, multipart/form-data,
// text/plain, whatever their parameters). A request without Origin,
// Sec-Fetch-Site and Content-Type, as curl sends "-X POST", goes on.
std::optional<web::Response> operatorOnly(const web::Request& req);

}  // namespace ops
