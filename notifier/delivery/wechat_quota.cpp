/*
 * Asks WeChat how much of the daily quota for customer-service messages is left, with one blocking
 * POST on a libcurl handle of its own. queryMessageQuota sets up the handle, gathers the answer
 * through keepBody, and passes the body to readQuotaAnswer only after a transfer that succeeded
 * with HTTP 200. Failures of transport, status or format come back as error text, whereas an
 * errcode reported by WeChat comes back as an ordinary result, so callers must look at errcode
 * before using the quota.
 */
#include "notifier/delivery/wechat_quota.h"

#include <array>

#include "notifier/base/json_members.h"

namespace notifier {
namespace {

constexpr std::string_view kQuotaPath = "/cgi-bin/openapi/quota/get?access_token=";
constexpr std::string_view kQuotaRequest = R"({"cgi_path":"/cgi-bin/message/custom/send"})";
// A quota's answer is a hundred bytes or so.
constexpr std::size_t kMaxAnswerBytes = 16 * 1024;

// libcurl takes a return value that differs from the bytes offered as an error and aborts the
// transfer. A chunk that would pass the limit is refused whole: with 16000 bytes held, 384 more
// fit and 385 end the request.
std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* body) {
  auto* text = static_cast<std::string*>(body);
  if (text->size() + size * count > kMaxAnswerBytes) return 0;
  text->append(data, size * count);
  return size * count;
}

// A missing member and one of another type give the same failure; 5.0 counts as another type,
// since it is stored as floating point.
std::expected<std::int64_t, std::string> wholeNumber(const Json& object, std::string_view name) {
  const auto member = object.find(name);
  if (member == object.end() || !member->is_number_integer()) {
    std::string text = "\"";
    text.append(name).append("\" is not a whole number");
    return std::unexpected(std::move(text));
  }
  return member->get<std::int64_t>();
}

}  // namespace

std::expected<QuotaAnswer, std::string> readQuotaAnswer(std::string_view body) {
  Json document;
  try {
    // Unlike the stream read in readWechatAnswer, this parse demands that nothing but white space
    // follow the value. The member names below must also match exactly, letter case included.
    document = Json::parse(body);
  } catch (const nlohmann::json::exception& error) {
    std::string text = "the quota's answer is not JSON: ";
    text.append(describeJsonError(error));
    return std::unexpected(std::move(text));
  }
  if (!document.is_object()) return std::unexpected(std::string("the quota's answer is no object"));
  QuotaAnswer answer;
  if (const auto errcode = document.find("errcode"); errcode != document.end()) {
    if (!errcode->is_number_integer()) {
      return std::unexpected(std::string("the quota's answer: \"errcode\" is not a whole number"));
    }
    answer.errcode = errcode->get<std::int64_t>();
  }
  // A missing or non-string errmsg is passed over, because the outcome does not depend on it.
  if (const auto errmsg = document.find("errmsg");
      errmsg != document.end() && errmsg->is_string()) {
    answer.errmsg = errmsg->get<std::string>();
  }
  // An answer such as {"errcode":48001} ends here as a value without quota figures, so the absence
  // of "quota" is not reported as a format error.
  if (answer.errcode != 0) return answer;
  const auto quota = document.find("quota");
  if (quota == document.end() || !quota->is_object()) {
    return std::unexpected(std::string("the quota's answer holds no \"quota\""));
  }
  const auto limit = wholeNumber(*quota, "daily_limit");
  const auto used = wholeNumber(*quota, "used");
  const auto remain = wholeNumber(*quota, "remain");
  // The failure names the first bad member in this order: if "daily_limit" and "remain" are both
  // missing, the text mentions "daily_limit". The dereferences after the loop rely on all three
  // having passed.
  for (const auto* part : {&limit, &used, &remain}) {
    if (!*part) {
      std::string text = "the quota's answer: ";
      text.append(part->error());
      return std::unexpected(std::move(text));
    }
  }
  answer.quota = MessageQuota{.dailyLimit = *limit, .used = *used, .remain = *remain};
  return answer;
}

std::expected<QuotaAnswer, std::string> queryMessageQuota(const std::string& apiBase,
                                                          const HttpsRoute& route,
                                                          std::string_view token) {
  const CurlHandle easy = makeCurlHandle();
  if (!easy) return std::unexpected(std::string("the HTTP client could not be made"));
  std::array<char, CURL_ERROR_SIZE> errorText{};
  std::string url = apiBase + std::string(kQuotaPath);
  // The token comes from another process: escaped, it can only ever be the query's one value.
  appendQueryValue(url, token);
  // libcurl keeps a pointer to this list and makes no copy, so it has to live until
  // curl_easy_perform returns.
  const CurlHeaderList headers(
      curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8"),
      &curl_slist_free_all);
  std::string body;
  configureForWechat(easy.get(), route, errorText.data());
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  // Setting this option makes the request a POST. The bytes are not copied either, which is fine
  // for a constant with static storage, and the explicit size spares libcurl from searching for a
  // terminator.
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, kQuotaRequest.data());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(kQuotaRequest.size()));
  // One limit covers the whole transfer, the sum of the three stage limits, so a slow stage may
  // use time that another left over.
  curl_easy_setopt(
      easy.get(), CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::chrono::milliseconds(kWechatConnectTimeout + kWechatHandshakeTimeout +
                                                  kWechatAnswerTimeout)
                            .count()));
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &keepBody);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy.get(), CURLOPT_USERAGENT, userAgent().c_str());
  if (const CURLcode result = curl_easy_perform(easy.get()); result != CURLE_OK) {
    return std::unexpected(curlFailureText(result, errorText.data()));
  }
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  // With any other status the gathered body is dropped unparsed, and only the number reaches the
  // caller.
  if (status != 200) {
    std::string text = "WeChat answered HTTP ";
    text.append(std::to_string(status));
    return std::unexpected(std::move(text));
  }
  return readQuotaAnswer(body);
}

}  // namespace notifier
