# A project container's status-callback endpoint for the system tests: listens on port 8080,
# answers every request 204, and writes each request it got to standard output as one line,
# "REQUEST " and the request's bytes in hexadecimal. Run as perl -e with this text.
use strict;
use IO::Socket::INET;
$| = 1;
my $server = IO::Socket::INET->new(LocalPort => 8080, Listen => 16, ReuseAddr => 1) or die "listen: $!";
print "LISTENING\n";
while (my $c = $server->accept) {
  my $data = '';
  my $want;
  while (1) {
    my $n = sysread($c, my $buf, 4096);
    last if !$n;
    $data .= $buf;
    my $end = index($data, "\r\n\r\n");
    next if $end < 0;
    my ($length) = $data =~ /\r\nContent-Length: *(\d+)/i;
    $want = $end + 4 + ($length // 0);
    last if length($data) >= $want;
  }
  print "REQUEST " . unpack('H*', $data) . "\n";
  print $c "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  close $c;
}
