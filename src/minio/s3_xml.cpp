/*
 * Parses the S3 XML answers with pugixml and builds the multi-object delete body. Each parser goes
 * through rootElement, which loads the buffer and checks the root's local name, and then walks the
 * children matched by local name only, so any namespace prefix is ignored. A missing element reads
 * as an empty string. formDecode, escapeInto and xmlSafe handle key text on the way in and out.
 */
#include "minio/s3_xml.hpp"

#include <cstring>
#include <pugixml.hpp>

namespace qv::minio {
namespace {

const char* localName(const pugi::xml_node& n) {
  const char* name = n.name();
  const char* colon = std::strchr(name, ':');
  // Drops everything up to the first colon: "s3:Key" gives "Key", while "Key" stays as it is.
  return colon ? colon + 1 : name;
}

pugi::xml_node child(const pugi::xml_node& parent, const char* name) {
  for (auto c : parent.children())
    if (c.type() == pugi::node_element && std::strcmp(localName(c), name) == 0) return c;
  // Returns a null node when nothing matches; its text reads as empty, so an absent element gives
  // "" rather than an error.
  return {};
}

std::string text(const pugi::xml_node& parent, const char* name) {
  return child(parent, name).text().get();
}

base::Result<pugi::xml_node> rootElement(pugi::xml_document& doc, std::string_view xml,
                                         const char* expect) {
  auto res =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!res) return base::fail(std::string("parsing XML response: ") + res.description());
  auto root = doc.document_element();
  // An empty buffer fails to load because it has no document element; an unexpected root such as
  // <Error> is reported under its full name.
  if (std::strcmp(localName(root), expect) != 0)
    return base::fail(std::string("parsing XML response: expected <") + expect + ">, got <" +
                      root.name() + ">");
  return root;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void escapeInto(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\r':
        // A carriage return is written as a character reference because XML parsers turn a literal
        // one into a newline.
        out += "&#xD;";
        break;
      default:
        out.push_back(c);
    }
  }
}

}  // namespace

std::string formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A '%' not followed by two hex digits is copied literally, so "%zz%" stays "%zz%".
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

base::Result<ListPage> parseListPage(std::string_view xml) {
  pugi::xml_document doc;
  auto root = rootElement(doc, xml, "ListBucketResult");
  if (!root) return base::fail(std::move(root).error());
  // Keys are decoded only when the page itself declares url encoding.
  const bool url_encoded = text(*root, "EncodingType") == "url";
  ListPage page;
  for (auto c : root->children()) {
    if (c.type() != pugi::node_element || std::strcmp(localName(c), "Contents") != 0) continue;
    std::string key = text(c, "Key");
    page.keys.push_back(url_encoded ? formDecode(key) : key);
  }
  // Anything other than the exact text "true" counts as not truncated, including a missing
  // element.
  page.truncated = text(*root, "IsTruncated") == "true";
  page.next_token = text(*root, "NextContinuationToken");
  return page;
}

base::Result<std::vector<std::string>> parseBucketList(std::string_view xml) {
  pugi::xml_document doc;
  auto root = rootElement(doc, xml, "ListAllMyBucketsResult");
  if (!root) return base::fail(std::move(root).error());
  std::vector<std::string> names;
  // A missing <Buckets> gives a null node with no children, so the result is an empty list.
  for (auto c : child(*root, "Buckets").children()) {
    if (c.type() != pugi::node_element || std::strcmp(localName(c), "Bucket") != 0) continue;
    names.push_back(text(c, "Name"));
  }
  return names;
}

base::Result<std::vector<DeleteFailure>> parseDeleteResult(std::string_view xml) {
  pugi::xml_document doc;
  auto root = rootElement(doc, xml, "DeleteResult");
  if (!root) return base::fail(std::move(root).error());
  std::vector<DeleteFailure> failures;
  for (auto c : root->children()) {
    if (c.type() != pugi::node_element || std::strcmp(localName(c), "Error") != 0) continue;
    failures.push_back({text(c, "Key"), text(c, "Code"), text(c, "Message")});
  }
  return failures;
}

std::optional<ErrorBody> parseErrorXML(std::string_view xml) {
  pugi::xml_document doc;
  // A parse failure, a root other than Error or a missing Code all mean the body is not an error
  // document, and responseError then falls back to the status.
  if (!doc.load_buffer(xml.data(), xml.size())) return std::nullopt;
  auto root = doc.document_element();
  if (std::strcmp(localName(root), "Error") != 0) return std::nullopt;
  ErrorBody e{text(root, "Code"), text(root, "Message")};
  if (e.code.empty()) return std::nullopt;
  return e;
}

std::string deleteRequestBody(const std::vector<std::string>& keys) {
  // With Quiet false the answer lists every key, deleted or failed; parseDeleteResult reads only
  // the Error entries.
  std::string out = "<Delete><Quiet>false</Quiet>";
  for (const auto& k : keys) {
    out += "<Object><Key>";
    escapeInto(out, k);
    out += "</Key></Object>";
  }
  out += "</Delete>";
  return out;
}

bool xmlSafe(std::string_view key) {
  for (unsigned char c : key)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

}  // namespace qv::minio
