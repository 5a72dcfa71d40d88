// Starts the signature-verifying S3 test server on a free loopback port, storing its data in
// the directory given as the only argument, and prints "LISTENING 127.0.0.1:<port>".
// Credentials are the server's fixed ones: access key S3RVER, secret S3RVER.
const S3rver = require("@20minutes/s3rver");

new S3rver({
  address: "127.0.0.1",
  port: 0,
  directory: process.argv[2],
  silent: true,
  vhostBuckets: false,
})
  .run()
  .then(({ port }) => console.log("LISTENING 127.0.0.1:" + port))
  .catch((e) => {
    console.error(e);
    process.exit(1);
  });
