#include "transport/negotiate.h"

#include <vector>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <openssl/evp.h>

namespace kivo::transport {

std::string ServicePrincipalName(const std::string& host, int port) {
  return "HTTP/" + host + ":" + std::to_string(port);
}

namespace {

// SPNEGO, the mechanism the "Negotiate" scheme carries.
gss_OID_desc kSpnego = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

}  // namespace

std::string GssStatusText(uint32_t status, int type) {
  std::string text;
  OM_uint32 minor = 0;
  OM_uint32 context = 0;
  do {
    gss_buffer_desc message = GSS_C_EMPTY_BUFFER;
    if (GSS_ERROR(gss_display_status(&minor, status, type, GSS_C_NO_OID, &context, &message))) break;
    // Some mechanisms count the terminating NUL in the length.
    const char* chars = static_cast<const char*>(message.value);
    size_t length = message.length;
    while (length > 0 && chars[length - 1] == '\0') --length;
    if (!text.empty()) text += "; ";
    text.append(chars, length);
    gss_release_buffer(&minor, &message);
  } while (context != 0);
  return text;
}

ResultCode NegotiateAuthorization(const std::string& principal, std::string* value, std::string* why) {
  OM_uint32 minor = 0;
  gss_buffer_desc nameText{principal.size(), const_cast<char*>(principal.data())};
  gss_name_t target = GSS_C_NO_NAME;
  OM_uint32 major = gss_import_name(&minor, &nameText, GSS_KRB5_NT_PRINCIPAL_NAME, &target);
  if (GSS_ERROR(major)) {
    *why = "service principal name not accepted: " + GssStatusText(major, GSS_C_GSS_CODE);
    return kAuthenticationFailed;
  }
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  gss_buffer_desc token = GSS_C_EMPTY_BUFFER;
  major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &context, target, &kSpnego, 0, GSS_C_INDEFINITE,
                               GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &token, nullptr, nullptr);
  gss_release_name(&minor, &target);
  ResultCode result = kSuccess;
  if (!GSS_ERROR(major) && token.length > 0) {
    std::vector<unsigned char> encoded(4 * ((token.length + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(encoded.data(), static_cast<const unsigned char*>(token.value),
                                  static_cast<int>(token.length));
    if (n > 0) {
      *value = "Negotiate " + std::string(reinterpret_cast<char*>(encoded.data()), static_cast<size_t>(n));
    } else {
      result = kInternalError;
    }
  } else {
    *why = "no Kerberos token: " + GssStatusText(major, GSS_C_GSS_CODE);
    result = kAuthenticationFailed;
  }
  gss_release_buffer(&minor, &token);
  if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
  return result;
}

}  // namespace kivo::transport
