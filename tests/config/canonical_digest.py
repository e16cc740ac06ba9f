#!/usr/bin/env python3
"""Independent canonical text and FNV-1a digest of a mobile configuration.

Written from the description of the canonical form alone: every record is a
JSON object holding all of its members in declaration order (absent optional
values as null), compact, UTF-8, floats in shortest round-trip form with
".0" for whole numbers. The input is a document that already spells every
member under its canonical key (section members, transport and REALITY
members in full); node members that it leaves out are written as null.

Usage: canonical_digest.py FILE...   prints "<digest> <canonical text>" per file.
"""
import json
import math
import sys

NODE_MEMBERS = [
    "tag", "server_addr", "server_port", "protocol", "cipher", "password", "username", "uuid", "flow",
    "encryption", "security", "sni", "tls_server_name", "server_name", "tls_alpn", "alpn", "tls_fingerprint",
    "fingerprint", "reality_server_addr", "reality_server_port", "reality_public_key", "reality_short_id",
    "reality_keyshare", "reality_spider_x", "host", "path", "service_name", "allow_insecure", "padding_scheme",
    "ca_cert_path", "zephel_psk", "zephel_key_id", "zephel_ticket_id", "zephel_path", "zephel_carrier",
    "zephel_server_psk", "zephel_server_key_id", "zephel_af_enabled", "zephel_af_path_mode",
    "zephel_af_path_prefix", "zephel_af_path_suffix", "zephel_af_magic_mode", "zephel_af_response_jitter_ms",
    "zephel_af_handshake_polymorphism", "zephel_af_settings_jitter", "zephel_af_fake_header_injection",
    "coilpath_profile_path", "coilpath_profile_json", "coilpath_local_listen_addr", "coilpath_target_meta",
    "coilpath_max_connections", "vontarelay_security_mode", "vontarelay_target_profile", "transport",
]
assert len(NODE_MEMBERS) == 54
TRANSPORT_MEMBERS = ["transport", "tls_enabled", "ws_host", "ws_path", "grpc_service_name", "tls_sni", "tls_alpn",
                     "tls_fingerprint", "disable_sni", "allow_insecure", "ca_cert_path", "reality"]
REALITY_MEMBERS = ["server_name", "public_key", "short_id", "fingerprint", "keyshare", "spider_x"]
DNS_MEMBERS = ["servers", "fake_dns_enabled", "fake_dns_pool", "strategy", "cache_enabled", "cache_ttl_secs",
               "cache_max_entries", "upstream_mode", "upstream_timeout_ms"]
TUN_MEMBERS = ["enabled", "mtu", "address", "dns_servers", "routes", "excluded_routes", "included_app_packages",
               "excluded_app_packages", "strict_route"]
TRANSPORT_SECTION_MEMBERS = ["connect_timeout_ms", "failed_target_cache_ttl_ms", "udp_bridge_idle_ttl_ms",
                             "tcp_idle_timeout_ms", "udp_session_timeout_ms", "max_udp_bridge_sessions",
                             "adaptive_quic_degrade_enabled", "adaptive_quic_degrade_failure_threshold",
                             "block_quic_udp", "block_private_dns"]
DIAGNOSTICS_MEMBERS = ["level", "packet_log", "policy_log_sample_rate", "event_ring_capacity"]
ROUTE_MEMBERS = ["final_outbound", "default_action"]
TEXT_MATCHERS = {"DomainKeyword", "DomainSuffix", "DomainFull", "DomainRegex", "IpCidr", "Country", "GeoSite",
                 "GeoIp", "Process", "App", "InboundSource"}


def scalar(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if not math.isfinite(v):
            return "null"
        return repr(v)  # shortest round-trip form; whole numbers end in ".0"
    if isinstance(v, str):
        return json.dumps(v, ensure_ascii=False)
    raise ValueError(f"not a scalar: {v!r}")


def obj(pairs):
    return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + text for k, text in pairs) + "}"


def arr(items):
    return "[" + ",".join(items) + "]"


def strings(xs):
    return arr(scalar(x) for x in xs)


def record(d, members, nested=None):
    nested = nested or {}
    out = []
    for m in members:
        v = d.get(m)
        out.append((m, nested[m](v) if m in nested and v is not None else scalar(v) if not isinstance(v, list)
                    else strings(v)))
    return obj(out)


def matcher(m):
    if m == "Any" or m == {"Any": None}:
        return '"Any"'
    (name, payload), = m.items()
    if name in TEXT_MATCHERS:
        return obj([(name, scalar(payload))])
    if name == "Port":
        return obj([(name, str(payload))])
    if name == "PortRange":
        start, end = (payload[0], payload[1]) if isinstance(payload, list) else (payload["start"], payload["end"])
        return obj([(name, obj([("start", str(start)), ("end", str(end))]))])
    if name in ("And", "Or"):
        return obj([(name, arr(matcher(x) for x in payload))])
    if name == "Not":
        return obj([(name, matcher(payload))])
    raise ValueError(f"unknown matcher {name}")


def action(a):
    if isinstance(a, str):
        return scalar(a)
    (name, payload), = a.items()
    if payload is None:
        return scalar(name)
    return obj([(name, scalar(payload))])


def rule(r):
    return obj([("id", scalar(r["id"])), ("matcher", matcher(r["matcher"])), ("action", action(r["action"])),
                ("enabled", scalar(r["enabled"]))])


def rule_set(s):
    return obj([("id", scalar(s["id"])), ("rules", arr(rule(r) for r in s["rules"]))])


def canonical(doc):
    reality = lambda r: record(r, REALITY_MEMBERS)
    transport = lambda t: record(t, TRANSPORT_MEMBERS, {"reality": reality})
    node = lambda n: record(n, NODE_MEMBERS, {"transport": transport})
    parts = [
        ("schema_version", scalar(doc["schema_version"])),
        ("platform", scalar(doc["platform"])),
        ("proxy_mode", scalar(doc["proxy_mode"])),
        ("nodes", arr(node(n) for n in doc["nodes"])),
        ("selected_outbound", scalar(doc.get("selected_outbound"))),
        ("dns", record(doc["dns"], DNS_MEMBERS)),
        ("tun", record(doc["tun"], TUN_MEMBERS)),
        ("transport", record(doc["transport"], TRANSPORT_SECTION_MEMBERS)),
        ("diagnostics", record(dict(doc["diagnostics"], policy_log_sample_rate=float(
            doc["diagnostics"]["policy_log_sample_rate"])), DIAGNOSTICS_MEMBERS)),
        ("route", record(doc["route"], ROUTE_MEMBERS)),
        ("rule_sets", arr(rule_set(s) for s in doc["rule_sets"])),
        ("geoip_entries", arr(obj([("cidr", scalar(e["cidr"])), ("country", scalar(e["country"])),
                                   ("tags", strings(e["tags"]))]) for e in doc["geoip_entries"])),
        ("geosite_entries", arr(obj([("domain", scalar(e["domain"])), ("tags", strings(e["tags"])),
                                     ("match_mode", scalar(e["match_mode"]))]) for e in doc["geosite_entries"])),
    ]
    return obj(parts)


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001b3) % (1 << 64)
    return f"{h:016x}"


def main():
    for path in sys.argv[1:]:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        text = canonical(doc)
        print(fnv1a64(text.encode("utf-8")), text)


if __name__ == "__main__":
    assert fnv1a64(b"") == "cbf29ce484222325"
    assert fnv1a64(b"a") == "af63dc4c8601ec8c"
    assert fnv1a64(b"foobar") == "85944171f73967e8"
    main()
