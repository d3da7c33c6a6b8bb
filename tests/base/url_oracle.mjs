// Prints the expected results of the URL parser and the form serialiser as one JSON document on
// standard output, computed with the URL Standard's reference implementation (npm whatwg-url,
// installed here by `npm ci`). Node's built-in URL is not used: it lags the Standard in a few
// corners (spaces ending an opaque path, references against an opaque base, dot segments on
// host-only URLs, some IDNA checks). Exits with 3 and prints nothing when the package is
// missing.
// Run by the url tests at test time: node url_oracle.mjs
let URL;
let URLSearchParams;
try {
  ({ URL, URLSearchParams } = await import('whatwg-url'));
} catch {
  process.exit(3);
}

const bases = [
  null, 'https://example.org/a/b/c?q=1#f', 'file:///C:/dir/file', 'sc://host/p/q', 'about:blank', 'sc://host',
  'sc:a b?q',
];

const inputs = [
  // origins and the back-end rules
  'https://Recette.Tuvik.Example:443/', '  https://recette.tuvik.example/  ', 'https://recette.tuvik.example:8443/',
  'https://h.example/path', 'https://h.example/?', 'https://h.example/#', 'https://user@h.example/',
  'https://:pass@h.example/', 'https://:@h.example/', 'http://127.0.0.1:8080/', 'recette.tuvik.example', '',
  'HTTPS://H.EXAMPLE', 'https://h.example:0443/', 'https://h.example:65535/', 'https://h.example:65536/',
  'https://h.example:/', 'https://h.example:99999999999/', 'https://h.example:12a/',
  // loopback redirect
  'http://127.0.0.1:5000/tuvik-auth?state=abc&code=def', 'http://127.0.0.1:5000/tuvik-auth?state=a#x',
  'http://127.0.0.1:5000/tuvik-auth#', 'http://localhost:5000/tuvik-auth', 'http://u@127.0.0.1:5000/tuvik-auth',
  'http://127.0.0.1:80/tuvik-auth', 'http://127.0.0.1:5000/tuvik-auth/../tuvik-auth?x',
  'http://127.0.0.1:5000/Tuvik-auth', 'http://127.0.0.1:5000//tuvik-auth', 'http://127.0.0.1:5000/tuvik%2Dauth',
  // IPv4 in all its forms
  'http://0x7f.1/', 'http://2130706433/', 'http://017700000001/', 'http://127.1/', 'http://127.0.0.1./',
  'http://0x100000000/', 'http://256.0.0.1/', 'http://1.2.3.4.5/', 'http://1.2.3.4.5./', 'http://0x7f.0.0.0x1/',
  'http://1.0x/', 'http://0x/', 'http://09/', 'http://0x7g/', 'http://1.2.3.09/', 'http://4294967295/',
  'http://4294967296/', 'http://foo.0x4/', 'http://foo.09/', 'http://foo.1a/', 'http://1.2.3.4../',
  'http://%31%32%37.0.0.1/', 'http://127.0.0.1.:1/', 'http://0.0.0.0/', 'http://00000000000000000001/',
  // IPv6
  'http://[::1]/', 'http://[0:0:0:0:0:0:0:1]:8080/', 'http://[::ffff:192.168.0.1]/', 'http://[1:0:0:2::3:0]/',
  'http://[1::]/', 'http://[::]/', 'http://[1:2:3:4:5:6:7:8]/', 'http://[1:2:3:4:5:6:7:8:9]/', 'http://[::1.2.3.]/',
  'http://[::1.2.3.4.5]/', 'http://[1:2::3:4::5]/', 'http://[:1]/', 'http://[1:]/', 'http://[::01.2.3.4]/',
  'http://[0:0:1:0:0:0:0:0]/', 'http://[ABCD:EF01::]/', 'http://[::1', 'http://[::1]x/', 'http://[1:0:0:0:1:0:0:0]/',
  'http://[::127.0.0.1]/', 'http://[2001:db8::1.2.3.4]/', 'http://[1:2:3:4:5:6:1.2.3.4]/', 'http://[1:2:3:4:5:6:7:1.2.3.4]/',
  // hosts, IDNA, forbidden code points
  'https://EXAMPLE.com/', 'https://exämple.com/', 'https://xn--exmple-cua.com/', 'https://BÜCHER.de/',
  'https://faß.de/', 'https://日本語.jp/', 'https://ex%41mple.com/', 'https://ex%2Fmple.com/', 'https://a b/',
  'https://a<b/', 'https://a^b/', 'https://a%00b/', 'https://a|b/', 'https://a%b/', 'https://.example.com./',
  'https://example..com/', 'https://%zz/', 'https://%E2%98%83/', 'https://ex%C3%A4mple.com/',
  'sc://a b/', 'sc://a%20b/', 'sc://ÿ/', 'sc://a<b/', 'sc://[::1]/', 'sc://@/', 'sc://:@x/', 'sc:///p',
  'https://☃/', 'https://xn--n3h/', 'https://XN--N3H/', 'https://xn--ls8h/', 'https://🎉.example/',
  'https://-é-.example/', 'https://ab--é/', 'https://xn--ab--é/', 'https://ＥＸＡＭＰＬＥ.com/', 'https://a.\u05D0a/',
  'https://\u05D0.\u05D1/', 'https://a\u200Db/', 'https://\u0915\u094D\u200D\u0937/', 'https://xn--a/',
  'https://xn--/', 'https://xn--zca.xn--zca/', 'https://xn--ab.example/', 'https://a.b.xn--abc-/',
  'https://ex\uFFFDmple/', 'https://\u0301a/', 'https://a＜b/', 'https://%EF%BC%85/', 'https://é.example%2E/',
  'https://ab\u00ADcd/', 'https://\u0627\u0644\u0639\u0631\u0628\u064A\u0629.example/', 'https://é\u3002example/',
  'https://é..a/', 'https://١٢٣.example/', 'http://１２７.０.０.１/', 'http://é.1/', 'http://xn--9ca.0x1/',
  `https://${'é'.repeat(100)}.example/`, `https://${'a'.repeat(300)}.xn--9ca/`, 'https://\uFEFFé/',
  'https://%C3%A9/', 'https://%C3/', 'https://é%/', 'https://xn--9ca%2F.example/', 'https://xn--xn---epa/',
  'https://ｘｎ--9ca/', 'https://ｘｎ--é/', 'https://xn--9ca\u0301/', 'https://é.xn--9ca-/',
  // a NUL in a host, written as is or percent-encoded, beside non-ASCII and punycode labels
  'https://recette.tuvik.example%00é.evil.example/x', 'https://recette.tuvik.example\u0000é.evil.example/x',
  'https://recette.tuvik.example%00.xn--9ca.evil.example/x', 'https://recette.tuvik.example\u0000.xn--9ca.example/x',
  'https://é%00/', 'https://xn--9ca%00.example/', 'https://é.example\u0000/', 'sc://é%00/', 'sc://é\u0000/',
  'file://é%00/x', 'file://xn--9ca\u0000/x',
  'sc://x:1/', 'sc://x:65536/', 'sc://h/%zz', 'sc:', 'sc:/', 'sc://', 'sc://h', 'https://', 'https:h',
  'https:///h/p', 'https:\\\\h\\p\\q', 'https://h\\p', 'sc://h\\p', 'http://user:pa:ss@h/',
  'http://us@er:pass@h/', 'http://@h/', 'http://a:b@/', 'http://%40@h/', 'http://u s:p"w@h/', 'http://ü:ö@h/',
  // paths and dot segments
  'https://h/a/./b/../c', 'https://h/a/%2e/b/%2E%2e/c', 'https://h/a/b/..', 'https://h/a/b/.', 'https://h/..',
  // No caret in a path here: this release of the reference percent-encodes it, a revision later
  // than the conformance data (urltestdata.json) the parser follows, which keeps it as is.
  'https://h/a/../../..', 'https://h/a b/c"d/<>/`{}/|', 'https://h/?^#^', 'https://h/é', 'https://h/a%2fb', 'https://h/a?b?c',
  'https://h/.%2E/x', 'sc://h/a/../b', 'sc:/a/../../b', 'sc:/..//p', 'sc:a/../b', 'sc:a b', 'sc:a b?q',
  'sc:a b#f', 'sc:a ?q', 'sc:a #f', 'sc:a  ?', 'sc:a \t?q', 'data:x ?y', 'sc://h/..', 'sc://h/a/..', 'sc://h/.',
  'sc://h/%2e%2E', 'sc://h/a/.', 'sc: ', 'mailto:Some One <x@y>', 'javascript:alert(1)', 'data:text/plain,a b', 'about:blank',
  'blob:https://h.example/uuid', 'blob:sc://h/x', 'urn:isbn:123', 'sc:\\a', 'sc://h/a\\b',
  // queries and fragments
  'https://h/?a b"c#d', "https://h/?a'b", "sc://h/?a'b", 'https://h/?é', 'https://h/?%zz', 'https://h/#a b`c"<>',
  'https://h/#é', 'https://h/#a#b', 'https://h/??', 'https://h/?#', 'https://h/?q#', 'sc:x?#', 'sc:x#',
  // white space and controls
  '\t https://h/\n', 'ht\ttps://h/', 'https://h\n/p', 'https://h/p\rq', '\u0000https://h/', 'https://h/\u0000',
  'https://h/\u007f', 'https://h/\u0001#\u0001', ' \u001f https://h/ ',
  // file
  'file:///C:/x', 'file:C:/x', 'file:/C|/x', 'file://C|/x', 'file://localhost/x', 'file://LOCALHOST/x',
  'file://h/x', 'file:///x/../..', 'file:///C:/../..', 'file:..', 'file:', 'file://', 'file:///',
  'file:/x', 'file:\\\\h\\x', 'file://h:1/', 'file://[::1]/x', 'file:?q', 'file:#f', 'file:///C:',
  // relative references (used with the bases)
  '/p', 'p', '../p', '../../../p', './', '.', '..', '?q', '#f', '//other/p', '//other', '\\\\other\\p',
  'https:p', 'https:/p', 'sc:p', '../..', './..', 'a/..', '#x y', '?x#y', 'C|/x', '/C:/x', '//C:/x', 'file:p', '?', '#', '', ' ', 'http:', 'http:/',
];

const results = [];
for (const base of bases) {
  for (const input of inputs) {
    const entry = { input, base };
    try {
      const u = base === null ? new URL(input) : new URL(input, base);
      Object.assign(entry, {
        href: u.href, origin: u.origin, protocol: u.protocol, username: u.username, password: u.password,
        host: u.host, hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
      });
    } catch {
      entry.failure = true;
    }
    results.push(entry);
  }
}

const formCases = [
  [['client_id', 'tuvik-kadrel'], ['redirect_uri', 'http://127.0.0.1:54321/tuvik-auth']],
  [['a b', 'c+d'], ['é', '~!\'()*-._'], ['', ''], ['x', '&=?#%']],
  [['k', '\u0000\u001f\u007f'], ['deviceId', 'dev 1/2'], ['k', 'a\u20acb\ud83d\ude00']],
];
const form = formCases.map((pairs) => ({ pairs, serialized: new URLSearchParams(pairs).toString() }));

const queries = ['a=1&b=2', 'a+b=c+d', '&&a&=b&c=', 'a=%41%zz%4', 'x=%C3%A9&y=%FF%FE', '=v', 'k=a=b', '%2B=%26'];
const parsed = queries.map((query) => ({ query, pairs: [...new URLSearchParams(query)] }));

process.stdout.write(JSON.stringify({ urls: results, form, parsed }));
