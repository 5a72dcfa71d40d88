/*
 * Sends requests to MinIO's admin API. Every request goes through callBody, which checks for
 * cancellation, signs the request under kPrefix, sends it and turns any status other than a
 * success code into an error built by responseError; call is the same but drops the answer's body.
 * CreateUser and the attach step of CreateBucketPolicy encrypt their JSON bodies with the root
 * secret through EncryptData, and ListUsers decrypts its answer the same way. Each public function
 * wraps a failure in a context naming its operation. AdminClient holds only Settings, so the
 * functions share no other state.
 */
#include "minio/admin.hpp"

#include "base/json.hpp"
#include "minio/admin_crypto.hpp"
#include "minio/s3_xml.hpp"
#include "minio/signed_request.hpp"

#include <algorithm>

namespace qv::minio {
namespace {

// Every call path is appended to this prefix; for example "add-user" is sent to
// /minio/admin/v3/add-user.
const std::string kPrefix = "/minio/admin/v3/";

// Admin errors are JSON; a few checks made before the admin handlers answer S3 XML; anything
// else is described by its status line. The text is the server's Message.
base::Error responseError(const HttpResponse& r) {
  auto parsed = base::parse_json(r.body);
  // A body that is not valid JSON, or is JSON but not an object, falls through to the XML and
  // status-line attempts.
  if (parsed.error.empty() && parsed.value.is_object()) {
    auto msg = parsed.value.find("Message");
    auto code = parsed.value.find("Code");
    // An empty Message is skipped, so a string Code, if present, names the error instead.
    if (msg != parsed.value.end() && msg->is_string() && !msg->get<std::string>().empty())
      return base::Error(msg->get<std::string>());
    if (code != parsed.value.end() && code->is_string())
      return base::Error(code->get<std::string>());
  }
  if (auto e = parseErrorXML(r.body)) return base::Error(e->message.empty() ? e->code : e->message);
  // Last resort: for example status 403, reason Forbidden and body "denied" give "403 Forbidden:
  // denied"; longer bodies are cut to their first 200 bytes.
  std::string text = std::to_string(r.status) + " " + r.reason;
  if (!r.body.empty()) text += ": " + r.body.substr(0, 200);
  return base::Error(text);
}

bool success(int status) {
  // Only these four codes count as success; any other, including other 2xx codes, is sent to
  // responseError.
  return status == 200 || status == 201 || status == 204 || status == 206;
}

// One signed admin call; the answer's body on success.
base::Result<std::string> callBody(
    std::stop_token stop, const AdminClient& c, const std::string& method,
    const std::string& call_path, const QueryPairs& query, std::string body = {},
    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  // When a stop is requested before the call, nothing is sent and the result carries the cancelled
  // error code. The token also goes to httpDo for the transfer itself.
  if (stop.stop_requested()) return base::fail("context canceled", base::Errc::cancelled);
  auto res = httpDo(
      signedRequest(c.settings, method, kPrefix + call_path, query, std::move(body), headers),
      stop);
  if (!res) return base::fail(std::move(res).error());
  if (!success(res->status)) return base::fail(responseError(*res));
  return std::move(res->body);
}

base::Result<> call(std::stop_token stop, const AdminClient& c, const std::string& method,
                    const std::string& call_path, const QueryPairs& query, std::string body = {},
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  auto res = callBody(stop, c, method, call_path, query, std::move(body), headers);
  if (!res) return base::fail(std::move(res).error());
  return {};
}

base::Json statementJson(const PolicyStatement& s) {
  base::Json j = base::Json::object();
  j["Effect"] = s.Effect;
  j["Action"] = s.Action;
  j["Resource"] = s.Resource;
  return j;
}

}  // namespace

PolicyDocument bucketPolicy(const std::string& bucket) {
  return {"2012-10-17",
          {{"Allow", {"s3:ListBucket"}, {"arn:aws:s3:::" + bucket}},
           {"Allow",
            {"s3:GetObject", "s3:PutObject", "s3:DeleteObject"},
            {"arn:aws:s3:::" + bucket + "/*"}}}};
}

std::string encodePolicy(const PolicyDocument& doc) {
  base::Json j = base::Json::object();
  j["Version"] = doc.Version;
  j["Statement"] = base::Json::array();
  // The assignment order sets the output order: Version before Statement, and Effect before Action
  // before Resource. The byte-for-byte test checks this order.
  for (const auto& s : doc.Statement) j["Statement"].push_back(statementJson(s));
  return base::encode_json(j, -1);
}

base::Result<AdminClient> NewAdminClient(const base::Getenv& env) {
  auto settings = settingsFromEnvironment(env);
  if (!settings) return base::wrap("creating MinIO admin client", std::move(settings).error());
  return NewAdminClient(std::move(*settings));
}

base::Result<AdminClient> NewAdminClient(Settings settings) {
  // rfind takes the last colon, so the port is whatever follows it. For example, "localhost:"
  // fails because the colon is the last character, ":9000" fails because it is the first, and any
  // '/' is refused, as in a URL with a scheme.
  auto colon = settings.address.rfind(':');
  if (settings.address.empty() || colon == std::string::npos || colon == 0 ||
      colon + 1 == settings.address.size() || settings.address.find('/') != std::string::npos)
    return base::fail("creating MinIO admin client: invalid endpoint \"" + settings.address +
                      "\": expected host:port");
  return AdminClient{std::move(settings)};
}

base::Result<> CreateUser(std::stop_token stop, const AdminClient& c, const std::string& access_key,
                          const std::string& secret_key) {
  const auto ctx = "creating user " + access_key;
  base::Json info = base::Json::object();
  info["secretKey"] = secret_key;
  info["status"] = "enabled";
  // The user record is sealed with the root secret key from the settings, using a fresh random
  // salt and nonce on each call.
  auto body = EncryptData(c.settings.secret_key, base::encode_json(info, -1));
  if (!body) return base::wrap(ctx, std::move(body).error());
  auto ok = call(stop, c, "PUT", "add-user", {{"accessKey", access_key}}, std::move(*body),
                 {{"Content-Type", "application/octet-stream"}});
  if (!ok) return base::wrap(ctx, std::move(ok).error());
  return {};
}

base::Result<std::vector<std::string>> ListUsers(std::stop_token stop, const AdminClient& c) {
  const auto ctx = "listing users";
  auto body = callBody(stop, c, "GET", "list-users", {});
  if (!body) return base::wrap(ctx, std::move(body).error());
  // The list answer arrives encrypted under the same root secret, so it is decrypted before
  // parsing.
  auto plain = DecryptData(c.settings.secret_key, *body);
  if (!plain) return base::wrap(ctx, std::move(plain).error());
  auto parsed = base::parse_json(*plain);
  if (!parsed.error.empty() || !parsed.value.is_object()) {
    return base::fail(std::string(ctx) + ": the answer is no JSON object of users");
  }
  std::vector<std::string> keys;
  // Only the object's keys are kept; the value for each user is ignored.
  for (auto it = parsed.value.begin(); it != parsed.value.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

base::Result<> RemoveUser(std::stop_token stop, const AdminClient& c,
                          const std::string& access_key) {
  auto ok = call(stop, c, "DELETE", "remove-user", {{"accessKey", access_key}});
  if (!ok) return base::wrap("removing user " + access_key, std::move(ok).error());
  return {};
}

base::Result<> CreateBucketPolicy(std::stop_token stop, const AdminClient& c,
                                  const std::string& policy_name, const std::string& bucket,
                                  const std::string& user) {
  // The policy document is sent as plain JSON; only the attach request below is encrypted.
  auto doc = encodePolicy(bucketPolicy(bucket));
  auto stored = call(stop, c, "PUT", "add-canned-policy", {{"name", policy_name}}, doc);
  if (!stored) return base::wrap("creating policy " + policy_name, std::move(stored).error());

  const auto ctx = "attaching policy " + policy_name + " to user " + user;
  base::Json req = base::Json::object();
  req["policies"] = base::Json::array({policy_name});
  req["user"] = user;
  auto body = EncryptData(c.settings.secret_key, base::encode_json(req, -1));
  if (!body) return base::wrap(ctx, std::move(body).error());
  // The server refuses this call without exactly this content type.
  auto attached = call(stop, c, "POST", "idp/builtin/policy/attach", {}, std::move(*body),
                       {{"Content-Type", "application/octet-stream"}});
  if (!attached) return base::wrap(ctx, std::move(attached).error());
  return {};
}

base::Result<> RemovePolicy(std::stop_token stop, const AdminClient& c, const std::string& name) {
  auto ok = call(stop, c, "DELETE", "remove-canned-policy", {{"name", name}});
  if (!ok) return base::wrap("removing policy " + name, std::move(ok).error());
  return {};
}

}  // namespace qv::minio
