// A token grant's reply handling on any reply text. The access token stored
// is the reply's "access_token" text, else its "token" text; the refresh
// token stored is its "refresh_token" text; a reply without an access token
// text stores none; a refresh token of four characters or more never stands
// in the text that an invalid payload logs.
#include "api/apicommon.h"
#include "api/authapi.h"
#include "util/qjson.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const time_t kNow = 1800000000;

// The member's text when it is a string, else null.
const std::string* stringMember(const qjson::value& v, const char* name)
{
    auto it = v.map().find(name);
    if (it == v.map().end() || !it->second || it->second->type != qjson::value::type_string)
        return nullptr;
    return &it->second->text;
}

bool storedAs(const AuthAPI::TokenInfo& info, const std::string& text)
{
    // The cache holds C texts: a NUL in a token ends it there.
    return !info.token.IsNull() && std::string(info.token.m_text) == text.c_str() && info.issuedAt == kNow &&
           !info.user.IsNull() && std::string(info.user.m_text) == "u";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0; // the request procedure handles an empty reply itself
    const std::string reply(reinterpret_cast<const char*>(data), size);
    APIContext context;
    context.clock = [] { return kNow; };
    AuthAPI auth(context);
    const bool password = data[0] & 1;
    const bool took = auth.takeGrantReply(password ? AuthAPI::kPasswordGrant : AuthAPI::kRefreshGrant, reply, "u",
                                          "pw-secret", false);

    qjson::value v;
    bool isMap = false;
    try {
        v.read(reply);
        isMap = v.type == qjson::value::type_map;
    } catch (const qjson::json_error&) {
    }
    const std::string* access = isMap ? stringMember(v, "access_token") : nullptr;
    if (isMap && !access)
        access = stringMember(v, "token");
    const std::string* refresh = isMap ? stringMember(v, "refresh_token") : nullptr;

    if (took != (access != nullptr))
        std::abort();
    if (access ? !storedAs(auth.accessToken(), *access) : !auth.accessToken().token.IsNull())
        std::abort();
    if (refresh ? !storedAs(auth.refreshToken(), *refresh) : !auth.refreshToken().token.IsNull())
        std::abort();
    if (refresh && !access && refresh->size() >= 4 &&
        APICommon::maskForLog(reply, {"pw-secret", "", *refresh}).find(*refresh) != std::string::npos)
        std::abort();
    return 0;
}
