#!/usr/bin/perl
# A stand-in MySQL/MariaDB server for the tests: it speaks just enough of the client/server
# protocol (protocol 10 greeting, 4.1 login, OK/ERR/EOF packets, text result sets, COM_QUERY,
# COM_PING, COM_INIT_DB, COM_QUIT) to play what a real server will not: a listener that never
# greets, a session that never answers, a request for a clear-text password, malformed
# answers, a greeting without TLS. Core Perl only.
#
#   perl tests/support/fake_server.pl MODE LOGFILE [--exit-on-eof]
#
# It listens on 127.0.0.1 on a free port, prints the port as its first line on stdout (then
# closes stdout), and serves any number of connections, in one process, until it is killed.
# On SIGTERM it first reads what the clients have already sent, so the log is complete. With
# --exit-on-eof it also ends when its standard input ends (the pipe from the process that
# started it was closed, or that process went away).
#
# MODE is one of
#   silent     accept TCP connections and never write a byte
#   stall      greet, accept any login (mysql_native_password), then never answer a command;
#              after 64 KiB of commands it also stops reading (so a long statement's writes
#              block: for write timeouts)
#   cleartext  greet, then answer the login with an auth switch to mysql_clear_password;
#              whatever comes back is logged (a careful client sends nothing and hangs up)
#   dialog     the same with an auth switch to the dialog plugin (a password question)
#   echo       accept any login; each COM_QUERY gets a one-column ("echo"), one-row text
#              result whose value is the query text, except:
#                BAD COLUMNS     column count 3, only 2 column definitions, EOF, a row, EOF
#                LONG VALUE      a row whose value claims 200 bytes but holds 10
#                ROWS AFTER END  a whole result (row, EOF), then two more row packets
#                ENDLESS ROWS    a one-column result whose rows never end
#                ENDLESS RESULTS an OK packet flagging more results, again and again
#                ROWS THEN ENDLESS RESULTS  a one-row result flagging more, then ENDLESS RESULTS
#                (an endless answer is written as fast as the client reads it, for at most
#                ENDLESS_SECONDS, and the connection is closed then)
#                ERROR n SQLSTATE text   an ERR packet with that number, state and text
#                SET ..., COMMIT, ROLLBACK, BEGIN, START TRANSACTION, USE ...   an OK packet
#              (trigger words are matched whole, ignoring case and outer blanks);
#              COM_PING, COM_INIT_DB and COM_RESET_CONNECTION get OK, other commands ERR 1047
#   no_tls     echo, but the greeting does not offer TLS (CLIENT_SSL)
#   no_commit  echo, but a COMMIT is never answered (a server frozen while it commits)
# In every mode but no_tls the greeting offers TLS; a client that asks for it is logged
# ("tls-request") and disconnected, since this server cannot speak TLS.
#
# LOGFILE gets one line per event, written at once: "<connection> <event> <details>", e.g.
#   1 accept 127.0.0.1:51234
#   1 packet seq=1 len=92 hex=8da20a00...     (every packet received, raw)
#   1 login user=u database=test plugin=mysql_native_password caps=0x... auth=<hex>
#   1 auth-reply seq=3 text=secret\x00 hex=73656372657400
#   1 query text=select 1
#   1 closed
# Texts are logged with bytes outside printable ASCII (and the backslash) as \xNN.
use strict;
use warnings;
use IO::Socket::INET;
use IO::Select;

use constant {
    CLIENT_LONG_PASSWORD                  => 0x00000001,
    CLIENT_FOUND_ROWS                     => 0x00000002,
    CLIENT_LONG_FLAG                      => 0x00000004,
    CLIENT_CONNECT_WITH_DB                => 0x00000008,
    CLIENT_IGNORE_SPACE                   => 0x00000100,
    CLIENT_PROTOCOL_41                    => 0x00000200,
    CLIENT_INTERACTIVE                    => 0x00000400,
    CLIENT_SSL                            => 0x00000800,
    CLIENT_TRANSACTIONS                   => 0x00002000,
    CLIENT_SECURE_CONNECTION              => 0x00008000,
    CLIENT_MULTI_STATEMENTS               => 0x00010000,
    CLIENT_MULTI_RESULTS                  => 0x00020000,
    CLIENT_PS_MULTI_RESULTS               => 0x00040000,
    CLIENT_PLUGIN_AUTH                    => 0x00080000,
    CLIENT_CONNECT_ATTRS                  => 0x00100000,
    CLIENT_PLUGIN_AUTH_LENENC_CLIENT_DATA => 0x00200000,
    CLIENT_DEPRECATE_EOF                  => 0x01000000,
};
use constant SERVER_STATUS_AUTOCOMMIT => 0x0002;
use constant SERVER_MORE_RESULTS_EXIST => 0x0008;
use constant ENDLESS_SECONDS          => 120;
use constant ENDLESS_CHUNK            => 65536;
use constant MAX_PACKET               => 0xFFFFFF;
use constant STALL_READ_LIMIT         => 65536;
use constant TYPE_VAR_STRING          => 253;
use constant CHARSET_UTF8MB4          => 45;
use constant SERVER_VERSION           => '10.11.99-MariaDB-ostrel-fake';

my %modes = map { $_ => 1 } qw(silent stall cleartext dialog echo no_tls no_commit);

my ($mode, $log_path, @rest) = @ARGV;
my $exit_on_eof = 0;
for (@rest) {
    if ($_ eq '--exit-on-eof') { $exit_on_eof = 1 }
    else { usage() }
}
usage() unless defined $log_path && defined $mode && $modes{$mode};

sub usage {
    print STDERR "usage: $0 {", join('|', sort keys %modes), "} LOGFILE [--exit-on-eof]\n";
    exit 2;
}

$SIG{PIPE} = 'IGNORE';    # a client that hung up must not end the server

open(my $log, '>', $log_path) or die "$0: cannot write $log_path: $!\n";
{ my $old = select($log); $| = 1; select($old); }

my $listener = IO::Socket::INET->new(
    LocalAddr => '127.0.0.1',
    LocalPort => 0,
    Proto     => 'tcp',
    Listen    => 64,
    ReuseAddr => 1,
) or die "$0: cannot listen on 127.0.0.1: $@\n";

my $port = $listener->sockport;
log_line(0, "listen mode=$mode port=$port pid=$$");
$| = 1;
print "$port\n";
# Nothing more goes to stdout: let whoever reads it see the end of it.
open(STDOUT, '>', '/dev/null') or die "$0: cannot reopen stdout: $!\n";

# SIGTERM: take in what the clients have already sent (so the log holds every byte that was
# sent before the stop), then end.
my $stopping = 0;
$SIG{TERM} = sub { $stopping = 1 };

my $select = IO::Select->new($listener);
$select->add(\*STDIN) if $exit_on_eof;
my %conns;    # fileno => connection state
my $next_id = 1;

while (1) {
    if ($stopping) {
        for (1 .. 100) {
            my @ready = grep { $_ != $listener && fileno($_) != 0 } $select->can_read(0);
            last unless @ready;
            serve($_) for @ready;
        }
        log_line(0, 'stopped');
        exit 0;
    }
    my $writers = IO::Select->new(map { $_->{sock} } grep { $_->{endless} && $_->{sock} } values %conns);
    my ($readable, $writable) = IO::Select->select($select, $writers->count ? $writers : undef,
                                                   undef, 1);
    serve($_) for @{ $readable || [] };
    for my $fh (@{ $writable || [] }) {
        next unless defined fileno($fh);    # dropped while the readable ones were served
        my $c = $conns{fileno $fh};
        send_endless($c) if $c && $c->{endless};
    }
}

# Writes the next piece of an endless answer, as much as the socket takes without waiting.
sub send_endless {
    my ($c) = @_;
    if (time - $c->{endless_since} > ENDLESS_SECONDS) {
        log_line($c->{id}, 'endless answer stopped after ' . ENDLESS_SECONDS . ' s');
        drop($c);
        return;
    }
    while (length($c->{out}) < ENDLESS_CHUNK) {
        my $payload = $c->{endless} eq 'rows'
            ? lenenc_str('row ' . $c->{endless_count}++)
            : "\x00" . lenenc_int(0) . lenenc_int(0)
              . pack('vv', SERVER_STATUS_AUTOCOMMIT | SERVER_MORE_RESULTS_EXIST, 0);
        $c->{endless_count}++ if $c->{endless} ne 'rows';
        $c->{out} .= substr(pack('V', length $payload), 0, 3) . chr($c->{endless_seq}++ & 0xFF) . $payload;
    }
    my $n = syswrite($c->{sock}, $c->{out});
    if (!defined $n) {
        return if $!{EAGAIN} || $!{EWOULDBLOCK};
        log_line($c->{id}, "write-error $!");
        drop($c);
        return;
    }
    substr($c->{out}, 0, $n) = '';
}

# From now on the connection's answer is endless: kind 'rows' or 'results', numbered from seq.
sub begin_endless {
    my ($c, $kind, $seq) = @_;
    $c->{endless} = $kind;
    $c->{endless_seq} = $seq;
    $c->{endless_count} = 0;
    $c->{endless_since} = time;
    $c->{out} = '';
    $c->{sock}->blocking(0);
    log_line($c->{id}, "sending endless $kind");
}

# Reads what is there on one ready handle: a new connection or a client's bytes.
sub serve {
    my ($fh) = @_;
    if ($fh == $listener) {
        accept_connection();
        return;
    }
    if (fileno($fh) == 0) {
        return if sysread(STDIN, my $ignored, 4096);
        log_line(0, 'end of input');
        exit 0;
    }
    my $c = $conns{fileno $fh} or return;
    my $n = sysread($fh, my $data, 65536);
    if (!$n) {
        log_line($c->{id}, defined $n ? 'closed' : "read-error $!");
        drop($c);
        return;
    }
    if ($mode eq 'silent') {
        log_line($c->{id}, 'data len=' . length($data) . ' hex=' . unpack('H*', $data));
        return;
    }
    $c->{in} .= $data;
    $c->{after_login} += length $data if $c->{state} eq 'command';
    take_packets($c);
    if ($mode eq 'stall' && $c->{sock} && $c->{after_login} > STALL_READ_LIMIT) {
        # Stop reading, so that a long statement fills the socket buffers and its sender's
        # writes block.
        log_line($c->{id}, 'stopped reading after ' . $c->{after_login} . ' bytes');
        $select->remove($c->{sock});
    }
}

sub log_line {
    my ($id, $text) = @_;
    print $log "$id $text\n";
}

# Bytes as text for the log: printable ASCII as it is, everything else (and "\") as \xNN.
sub printable {
    my ($s) = @_;
    $s =~ s/([^\x20-\x5b\x5d-\x7e])/sprintf('\\x%02x', ord $1)/ge;
    return $s;
}

sub accept_connection {
    my $sock = $listener->accept or return;
    my $c = { id => $next_id++, sock => $sock, in => '', state => 'login', partial => '',
              after_login => 0 };
    $conns{fileno $sock} = $c;
    $select->add($sock);
    log_line($c->{id}, 'accept ' . $sock->peerhost . ':' . $sock->peerport);
    send_greeting($c) unless $mode eq 'silent';
}

sub drop {
    my ($c) = @_;
    return unless $c->{sock};
    $select->remove($c->{sock});
    delete $conns{fileno $c->{sock}};
    close($c->{sock});
    $c->{sock} = undef;
}

# Splits the received bytes into packets (joining 16 MiB continuations) and handles each.
sub take_packets {
    my ($c) = @_;
    # Packets that came with a packet whose answer failed are still logged, not handled.
    while (length($c->{in}) >= 4) {
        my ($len, $seq) = (unpack('V', substr($c->{in}, 0, 3) . "\0"), ord(substr($c->{in}, 3, 1)));
        last if length($c->{in}) < 4 + $len;
        my $payload = substr($c->{in}, 4, $len);
        substr($c->{in}, 0, 4 + $len) = '';
        log_line($c->{id}, "packet seq=$seq len=$len hex=" . unpack('H*', $payload));
        $c->{seq} = $seq;
        if ($len == MAX_PACKET) {
            $c->{partial} .= $payload;
            next;
        }
        $payload = $c->{partial} . $payload;
        $c->{partial} = '';
        handle_packet($c, $payload, $seq) if $c->{sock};
    }
}

# Writes one logical packet (split at 16 MiB as the protocol wants), numbering from seq;
# returns the next sequence number.
sub send_packet {
    my ($c, $seq, $payload) = @_;
    while (1) {
        my $chunk = substr($payload, 0, MAX_PACKET, '');
        write_raw($c, substr(pack('V', length $chunk), 0, 3) . chr($seq & 0xFF) . $chunk);
        $seq++;
        last if length($chunk) < MAX_PACKET;
    }
    return $seq;
}

sub write_raw {
    my ($c, $bytes) = @_;
    my $sock = $c->{sock} or return;
    while (length $bytes) {
        my $n = syswrite($sock, $bytes);
        if (!defined $n) {
            log_line($c->{id}, "write-error $!");
            drop($c);
            return;
        }
        substr($bytes, 0, $n) = '';
    }
}

sub lenenc_int {
    my ($n) = @_;
    return chr($n) if $n < 251;
    return "\xfc" . pack('v', $n) if $n < 0x10000;
    return "\xfd" . substr(pack('V', $n), 0, 3) if $n < 0x1000000;
    return "\xfe" . pack('Q<', $n);
}

sub lenenc_str { return lenenc_int(length $_[0]) . $_[0] }

sub ok_packet  { return "\x00" . lenenc_int(0) . lenenc_int(0) . pack('vv', SERVER_STATUS_AUTOCOMMIT, 0) }
sub eof_packet { return "\xfe" . pack('vv', 0, SERVER_STATUS_AUTOCOMMIT) }

sub err_packet {
    my ($code, $state, $text) = @_;
    return "\xff" . pack('v', $code) . '#' . substr($state . '00000', 0, 5) . $text;
}

sub column_definition {
    my ($name, $width) = @_;
    return join('',
        lenenc_str('def'), lenenc_str(''), lenenc_str(''), lenenc_str(''),
        lenenc_str($name), lenenc_str(''),
        "\x0c", pack('vVCvC', CHARSET_UTF8MB4, $width, TYPE_VAR_STRING, 0, 0), "\0\0");
}

sub capabilities {
    my $caps = CLIENT_LONG_PASSWORD | CLIENT_FOUND_ROWS | CLIENT_LONG_FLAG | CLIENT_CONNECT_WITH_DB
        | CLIENT_IGNORE_SPACE | CLIENT_PROTOCOL_41 | CLIENT_INTERACTIVE | CLIENT_TRANSACTIONS
        | CLIENT_SECURE_CONNECTION | CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS
        | CLIENT_PS_MULTI_RESULTS | CLIENT_PLUGIN_AUTH | CLIENT_CONNECT_ATTRS
        | CLIENT_PLUGIN_AUTH_LENENC_CLIENT_DATA;
    # CLIENT_DEPRECATE_EOF is never offered: results always end with EOF packets.
    $caps |= CLIENT_SSL unless $mode eq 'no_tls';
    return $caps;
}

sub scramble {
    my ($n) = @_;
    return join('', map { chr(33 + int(rand(94))) } 1 .. $n);
}

sub send_greeting {
    my ($c) = @_;
    my $caps = capabilities();
    my $salt = scramble(20);
    my $greeting = join('',
        "\x0a", SERVER_VERSION, "\0",
        pack('V', $c->{id}),
        substr($salt, 0, 8), "\0",
        pack('v', $caps & 0xFFFF),
        chr(CHARSET_UTF8MB4),
        pack('v', SERVER_STATUS_AUTOCOMMIT),
        pack('v', $caps >> 16),
        chr(21),
        "\0" x 10,
        substr($salt, 8), "\0",
        "mysql_native_password\0");
    send_packet($c, 0, $greeting);
    log_line($c->{id}, sprintf('greeting caps=0x%08x tls=%s', $caps, ($caps & CLIENT_SSL) ? 'offered' : 'no'));
}

# Reads a NUL-terminated string at $$pos (or the rest when there is no NUL).
sub take_cstring {
    my ($buf, $pos) = @_;
    return undef if $$pos > length $buf;
    my $end = index($buf, "\0", $$pos);
    $end = length $buf if $end < 0;
    my $s = substr($buf, $$pos, $end - $$pos);
    $$pos = $end + 1;
    return $s;
}

sub take_lenenc_int {
    my ($buf, $pos) = @_;
    return undef if $$pos >= length $buf;
    my $first = ord(substr($buf, $$pos, 1));
    $$pos++;
    return $first if $first < 251;
    my $size = $first == 0xfc ? 2 : $first == 0xfd ? 3 : $first == 0xfe ? 8 : return undef;
    my $bytes = substr($buf, $$pos, $size) . ("\0" x 8);
    $$pos += $size;
    return unpack('Q<', substr($bytes, 0, 8));
}

sub take_lenenc_str {
    my ($buf, $pos) = @_;
    my $n = take_lenenc_int($buf, $pos);
    return undef unless defined $n;
    my $s = substr($buf, $$pos, $n);
    $$pos += $n;
    return $s;
}

sub handle_packet {
    my ($c, $p, $seq) = @_;
    my $state = $c->{state};
    if ($state eq 'login') {
        handle_login($c, $p, $seq);
    } elsif ($state eq 'auth-reply') {
        log_line($c->{id}, "auth-reply seq=$seq text=" . printable($p) . ' hex=' . unpack('H*', $p));
        send_packet($c, $seq + 1, ok_packet());
        log_line($c->{id}, 'sent ok (logged in)');
        $c->{state} = 'command';
    } else {
        handle_command($c, $p);
    }
}

sub handle_login {
    my ($c, $p, $seq) = @_;
    my $caps = length($p) >= 4 ? unpack('V', $p) : 0;
    if ($caps & CLIENT_SSL) {
        # An SSL request (32 bytes); the handshake that would follow is beyond this server.
        log_line($c->{id}, sprintf('tls-request caps=0x%08x len=%d', $caps, length $p));
        drop($c);
        return;
    }
    my $pos = 32;
    my $user = take_cstring($p, \$pos);
    my $auth;
    if ($caps & CLIENT_PLUGIN_AUTH_LENENC_CLIENT_DATA) {
        $auth = take_lenenc_str($p, \$pos);
    } elsif ($caps & CLIENT_SECURE_CONNECTION) {
        my $n = $pos < length $p ? ord(substr($p, $pos, 1)) : 0;
        $auth = substr($p, $pos + 1, $n);
        $pos += 1 + $n;
    } else {
        $auth = take_cstring($p, \$pos);
    }
    my $db = ($caps & CLIENT_CONNECT_WITH_DB) ? take_cstring($p, \$pos) : undef;
    my $plugin = ($caps & CLIENT_PLUGIN_AUTH) ? take_cstring($p, \$pos) : undef;
    my @attrs;
    if (($caps & CLIENT_CONNECT_ATTRS) && $pos < length $p) {
        my $total = take_lenenc_int($p, \$pos) // 0;
        my $end = $pos + $total;
        while ($pos < $end && $pos < length $p) {
            my $k = take_lenenc_str($p, \$pos);
            my $v = take_lenenc_str($p, \$pos);
            last unless defined $k && defined $v;
            push @attrs, printable($k) . '=' . printable($v);
        }
    }
    log_line($c->{id}, sprintf('login user=%s database=%s plugin=%s caps=0x%08x charset=%d auth=%s',
        printable($user // ''), defined $db ? printable($db) : '(none)', printable($plugin // ''),
        $caps, length($p) > 8 ? ord(substr($p, 8, 1)) : 0, unpack('H*', $auth // '')));
    log_line($c->{id}, 'attributes ' . join(' ', @attrs)) if @attrs;
    log_line($c->{id}, 'client-asks-deprecate-eof (not offered)') if $caps & CLIENT_DEPRECATE_EOF;

    if ($mode eq 'cleartext') {
        send_packet($c, $seq + 1, "\xfemysql_clear_password\0");
        log_line($c->{id}, 'sent auth-switch plugin=mysql_clear_password');
        $c->{state} = 'auth-reply';
    } elsif ($mode eq 'dialog') {
        # Question type 4 (a password) | 1 (the last question), then the prompt.
        send_packet($c, $seq + 1, "\xfedialog\0\x05Password: \0");
        log_line($c->{id}, 'sent auth-switch plugin=dialog');
        $c->{state} = 'auth-reply';
    } else {
        send_packet($c, $seq + 1, ok_packet());
        log_line($c->{id}, 'sent ok (logged in)');
        $c->{state} = 'command';
    }
}

sub handle_command {
    my ($c, $p) = @_;
    my $cmd = length $p ? ord(substr($p, 0, 1)) : -1;
    my $arg = substr($p, 1);
    if ($cmd == 0x01) {
        log_line($c->{id}, 'quit');
        drop($c);
        return;
    }
    if ($cmd == 0x03) {
        log_line($c->{id}, 'query text=' . printable($arg));
    } elsif ($cmd == 0x0e) {
        log_line($c->{id}, 'ping');
    } elsif ($cmd == 0x02) {
        log_line($c->{id}, 'init-db ' . printable($arg));
    } else {
        log_line($c->{id}, sprintf('command 0x%02x hex=%s', $cmd, unpack('H*', $arg)));
    }
    if ($mode eq 'stall') {
        log_line($c->{id}, 'not answering');
        return;
    }
    if ($c->{endless}) {
        log_line($c->{id}, 'not answering: an endless answer is being sent');
        return;
    }
    if ($cmd == 0x03) {
        answer_query($c, $arg);
    } elsif ($cmd == 0x0e || $cmd == 0x02 || $cmd == 0x1f) {
        send_packet($c, 1, ok_packet());
        log_line($c->{id}, 'sent ok');
    } else {
        send_packet($c, 1, err_packet(1047, '08S01', 'Unknown command'));
        log_line($c->{id}, 'sent error 1047');
    }
}

# A text result set: column count, definitions, EOF, rows, EOF. Returns the next sequence.
sub send_result {
    my ($c, $seq, $columns, @rows) = @_;
    $seq = send_packet($c, $seq, lenenc_int(scalar @$columns));
    $seq = send_packet($c, $seq, column_definition(@$_)) for @$columns;
    $seq = send_packet($c, $seq, eof_packet());
    $seq = send_packet($c, $seq, join('', map { lenenc_str($_) } @$_)) for @rows;
    return send_packet($c, $seq, eof_packet());
}

sub answer_query {
    my ($c, $q) = @_;
    (my $word = uc $q) =~ s/^\s+|\s+$//g;
    my $width = length($q) || 1;
    if ($mode eq 'no_commit' && $word =~ /^COMMIT\b/) {
        log_line($c->{id}, 'not answering COMMIT');
        return;
    }
    if ($word eq 'BAD COLUMNS') {
        # Announces three columns, defines two, then goes on as if all were there.
        my $seq = send_packet($c, 1, lenenc_int(3));
        $seq = send_packet($c, $seq, column_definition('echo', $width));
        $seq = send_packet($c, $seq, column_definition('second', $width));
        $seq = send_packet($c, $seq, eof_packet());
        $seq = send_packet($c, $seq, join('', map { lenenc_str($q) } 1 .. 3));
        send_packet($c, $seq, eof_packet());
        log_line($c->{id}, 'sent malformed: 3 columns announced, 2 defined');
    } elsif ($word eq 'LONG VALUE') {
        my $seq = send_packet($c, 1, lenenc_int(1));
        $seq = send_packet($c, $seq, column_definition('echo', 200));
        $seq = send_packet($c, $seq, eof_packet());
        $seq = send_packet($c, $seq, lenenc_int(200) . $q);
        send_packet($c, $seq, eof_packet());
        log_line($c->{id}, 'sent malformed: a value of ' . length($q) . ' bytes announced as 200');
    } elsif ($word eq 'ROWS AFTER END') {
        my $seq = send_result($c, 1, [['echo', $width + 20]], [$q]);
        $seq = send_packet($c, $seq, lenenc_str("$q (after the end 1)"));
        send_packet($c, $seq, lenenc_str("$q (after the end 2)"));
        log_line($c->{id}, 'sent malformed: a whole result, then 2 more rows');
    } elsif ($word eq 'ENDLESS ROWS') {
        my $seq = send_packet($c, 1, lenenc_int(1));
        $seq = send_packet($c, $seq, column_definition('echo', 20));
        $seq = send_packet($c, $seq, eof_packet());
        begin_endless($c, 'rows', $seq);
    } elsif ($word eq 'ENDLESS RESULTS') {
        begin_endless($c, 'results', 1);
    } elsif ($word eq 'ROWS THEN ENDLESS RESULTS') {
        my $seq = send_packet($c, 1, lenenc_int(1));
        $seq = send_packet($c, $seq, column_definition('echo', $width));
        $seq = send_packet($c, $seq, eof_packet());
        $seq = send_packet($c, $seq, lenenc_str($q));
        $seq = send_packet($c, $seq, "\xfe" . pack('vv', 0, SERVER_STATUS_AUTOCOMMIT | SERVER_MORE_RESULTS_EXIST));
        begin_endless($c, 'results', $seq);
    } elsif ($word =~ /^ERROR\s+(\d+)\s+(\S{5})(?:\s+(.*))?$/s) {
        my ($code, $state) = ($1, $2);
        my ($text) = $q =~ /^\s*\S+\s+\S+\s+\S+\s*(.*?)\s*$/s;
        send_packet($c, 1, err_packet($code & 0xFFFF, $state, $text // ''));
        log_line($c->{id}, "sent error $code $state");
    } elsif ($word =~ /^(SET\b|COMMIT\b|ROLLBACK\b|BEGIN\b|START\s+TRANSACTION\b|USE\b)/) {
        send_packet($c, 1, ok_packet());
        log_line($c->{id}, 'sent ok');
    } else {
        send_result($c, 1, [['echo', $width]], [$q]);
        log_line($c->{id}, 'sent result rows=1');
    }
}
