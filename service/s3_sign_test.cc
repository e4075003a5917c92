// Signature Version 4 against the published examples: the signing of a
// request from the AWS test suite (query parameters out of order) and S3's
// own examples of a signed GET with a range and of a presigned URL.
#include "service/s3_sign.h"

#include <gtest/gtest.h>

namespace vantrel::service {
namespace {

TEST(SigV4, SignsTheTestSuitesRequestWithItsQueryOutOfOrder) {
  // get-vanilla-query-order-key-case: "GET /?Param2=value2&Param1=value1".
  SigV4Request req;
  req.method = "GET";
  req.path = "/";
  req.query = {{"Param2", "value2"}, {"Param1", "value1"}};
  req.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  req.payloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(SigV4CanonicalRequest(req),
            "GET\n/\nParam1=value1&Param2=value2\n"
            "host:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SigV4Signature("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "service",
                           "20150830T123600Z", req),
            "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500");
}

TEST(SigV4, SignsS3sExampleOfARangedGet) {
  SigV4Request req;
  req.method = "GET";
  req.path = "/test.txt";
  req.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                 {"Range", "bytes=0-9"},
                 {"x-amz-content-sha256",
                  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                 {"x-amz-date", "20130524T000000Z"}};
  req.payloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(SigV4Signature("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3",
                           "20130524T000000Z", req),
            "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, PresignsS3sExampleUrl) {
  S3Credentials c{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
  const int64_t may24of2013 = 1369353600;
  EXPECT_EQ(AmzDate(may24of2013), "20130524T000000Z");
  std::string url = PresignS3Url(c, "us-east-1", "https", "examplebucket.s3.amazonaws.com", "GET",
                                 "/test.txt", may24of2013, 86400);
  EXPECT_EQ(url,
            "https://examplebucket.s3.amazonaws.com/test.txt"
            "?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  // The secret signs; it never appears.
  EXPECT_EQ(url.find(c.secretKey), std::string::npos);
  // Temporary keys carry their session token, which the signature covers.
  c.sessionToken = "tok/en+1";
  std::string withToken = PresignS3Url(c, "us-east-1", "https", "examplebucket.s3.amazonaws.com",
                                       "GET", "/test.txt", may24of2013, 86400);
  EXPECT_NE(withToken.find("&X-Amz-Security-Token=tok%2Fen%2B1&"), std::string::npos) << withToken;
  EXPECT_EQ(withToken.find("aeeed9bbccd4d02ee5c0109b86d86835"), std::string::npos);
}

TEST(SigV4, EncodesAsTheSignatureWants) {
  struct Case {
    std::string in;
    bool keepSlash;
    std::string out;
  } cases[] = {
      {"1/blk/2/3", true, "1/blk/2/3"},
      {"1/blk/2/3", false, "1%2Fblk%2F2%2F3"},
      {"a b+c~d_e.f-g", true, "a%20b%2Bc~d_e.f-g"},
      {"\xc3\xa9*=&", false, "%C3%A9%2A%3D%26"},
  };
  for (const auto& c : cases) EXPECT_EQ(UriEncode(c.in, c.keepSlash), c.out) << c.in;
}

}  // namespace
}  // namespace vantrel::service
