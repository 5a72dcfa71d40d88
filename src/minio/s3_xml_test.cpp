/*
 * Tests the XML parsers and the body builder against answers in several shapes: with and without
 * the S3 namespace, with a namespace prefix, with url-encoded and raw keys, with empty lists and
 * with a blank key. Each parser is also fed documents it must refuse. The delete body and the form
 * decoding are compared byte for byte.
 */
#include "minio/s3_xml.hpp"

#include <gtest/gtest.h>

namespace qv::minio {
namespace {

TEST(ListPage, ReadsKeysTruncationAndTokenWhateverTheNamespace) {
  // Each case pairs an answer with the keys, the truncation flag and the token it must yield.
  struct Case {
    const char* name;
    std::string xml;
    std::vector<std::string> keys;
    bool truncated;
    std::string token;
  } cases[] = {
      {"minio, middle page, url-encoded",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name><Prefix></Prefix>
<ContinuationToken>t1</ContinuationToken><NextContinuationToken>1pjv+/8=</NextContinuationToken>
<KeyCount>2</KeyCount><MaxKeys>2</MaxKeys><EncodingType>url</EncodingType><IsTruncated>true</IsTruncated>
<Contents><Key>a+b.txt</Key><Size>1</Size></Contents><Contents><Key>x%26y/%7E%2B.txt</Key></Contents>
</ListBucketResult>)",
       {"a b.txt", "x&y/~+.txt"},
       true,
       "1pjv+/8="},
      {"test peer, last page, raw keys",
       R"(<ListBucketResult xmlns="http://doc.s3.amazonaws.com/2006-03-01/"><IsTruncated>false</IsTruncated>
<Contents><Key>sp ace+plus.txt</Key></Contents><Contents><Key>a/b/c.txt</Key></Contents></ListBucketResult>)",
       {"sp ace+plus.txt", "a/b/c.txt"},
       false,
       ""},
      {"empty bucket",
       R"(<ListBucketResult><KeyCount>0</KeyCount><IsTruncated>false</IsTruncated></ListBucketResult>)",
       {},
       false,
       ""},
      {"prefixed element names",
       R"(<s3:ListBucketResult xmlns:s3="urn:x"><s3:Contents><s3:Key>k</s3:Key></s3:Contents></s3:ListBucketResult>)",
       {"k"},
       false,
       ""},
      {"blank key",
       R"(<ListBucketResult><Contents><Key> </Key></Contents></ListBucketResult>)",
       {" "},
       false,
       ""},
  };
  // The first case shows decoding: "a+b.txt" becomes "a b.txt" and "x%26y/%7E%2B.txt" becomes
  // "x&y/~+.txt", while the token "1pjv+/8=" is kept as written. The second case shows raw keys,
  // '+' included, left alone.
  for (const auto& c : cases) {
    auto page = parseListPage(c.xml);
    ASSERT_TRUE(page) << c.name << ": " << page.error().message();
    EXPECT_EQ(page->keys, c.keys) << c.name;
    EXPECT_EQ(page->truncated, c.truncated) << c.name;
    EXPECT_EQ(page->next_token, c.token) << c.name;
  }
}

TEST(ListPage, RefusesWhatIsNotAListing) {
  // A well-formed root of the wrong kind, a truncated document and an empty buffer each fail.
  EXPECT_FALSE(parseListPage("<Error><Code>NoSuchBucket</Code></Error>"));
  EXPECT_FALSE(parseListPage("<ListBucketResult><Contents>"));
  EXPECT_FALSE(parseListPage(""));
}

TEST(BucketList, ReadsEveryNameWhateverTheNamespace) {
  // The second name arrives escaped as a&amp;b and must come back as a&b; Owner and CreationDate
  // are ignored.
  auto names = parseBucketList(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Owner><ID>02d6176db174dc93cb1b899f7c6078f08654445fe8cf1b6ce98d8855f66bdbf4</ID></Owner>"
      "<Buckets><Bucket><Name>shop</Name><CreationDate>2025-01-01T00:00:00.000Z</CreationDate>"
      "</Bucket><Bucket><Name>a&amp;b</Name></Bucket></Buckets></ListAllMyBucketsResult>");
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"shop", "a&b"}));
  auto none = parseBucketList("<ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A listing of objects is not a bucket list, even though both roots are S3 answers.
  EXPECT_FALSE(parseBucketList("<ListBucketResult/>"));
}

TEST(DeleteResult, ReturnsEveryPerKeyError) {
  // The Deleted entry is skipped, and extra children such as VersionId do not disturb the Error
  // entries.
  auto failures =
      parseDeleteResult(R"(<DeleteResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Deleted><Key>a b.txt</Key></Deleted>
  <Error><Key>x&amp;y/z.txt</Key><Code>AccessDenied</Code><Message>Access Denied.</Message></Error>
  <Error><Key>q</Key><VersionId>v1</VersionId><Code>InternalError</Code><Message>boom</Message></Error>
</DeleteResult>)");
  ASSERT_TRUE(failures);
  ASSERT_EQ(failures->size(), 2u);
  EXPECT_EQ((*failures)[0].key, "x&y/z.txt");
  EXPECT_EQ((*failures)[0].code, "AccessDenied");
  EXPECT_EQ((*failures)[0].message, "Access Denied.");
  EXPECT_EQ((*failures)[1].key, "q");

  auto clean = parseDeleteResult("<DeleteResult><Deleted><Key>a</Key></Deleted></DeleteResult>");
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->empty());
  // Text that is not XML fails to parse.
  EXPECT_FALSE(parseDeleteResult("not xml"));
}

TEST(ErrorXML, ReadsCodeAndMessage) {
  auto e = parseErrorXML(R"(<?xml version="1.0" encoding="UTF-8"?>
<Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist</Message><BucketName>b</BucketName></Error>)");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "NoSuchBucket");
  EXPECT_EQ(e->message, "The specified bucket does not exist");
  // An empty body, a JSON body and an Error without a Code all read as no error document, so the
  // caller falls back to the status.
  EXPECT_FALSE(parseErrorXML(""));
  EXPECT_FALSE(parseErrorXML(R"({"Code":"X"})"));
  EXPECT_FALSE(parseErrorXML("<Error><Message>no code</Message></Error>"));
}

TEST(DeleteBody, EscapesKeysAndMatchesTheProtocolShape) {
  // A space passes through unchanged, while &, < and > become entity references.
  EXPECT_EQ(deleteRequestBody({"a b.txt", "x&y/<z>.txt"}),
            "<Delete><Quiet>false</Quiet><Object><Key>a b.txt</Key></Object>"
            "<Object><Key>x&amp;y/&lt;z&gt;.txt</Key></Object></Delete>");
}

TEST(Keys, XmlSafetyAndFormDecoding) {
  // Tab and newline are allowed and a 0x01 byte is not. The literal is split so that the \x01
  // escape does not swallow the following b as another hex digit.
  EXPECT_TRUE(xmlSafe("a\tb\nc"));
  EXPECT_FALSE(
      xmlSafe(std::string("a\x01"
                          "b")));
  // '+' gives a space, %2B gives a plus and lower-case %7e gives a tilde; %zz and the trailing %
  // are kept as written.
  EXPECT_EQ(formDecode("a+b%2Bc%7e%zz%"), "a b+c~%zz%");
}

}  // namespace
}  // namespace qv::minio
