"""Config: building from addresses, URIs, properties and files."""

import pytest

import korvane._korvane as k

Config = k.Config
ConfigError = k.exceptions.ConfigError
NON_EMPTY = "master_addr must be a non-empty 'host:port', comma-separated list, or 'kvn://' URI"


@pytest.mark.parametrize(
    "arg, master_addr, master_addrs, root",
    [
        ("m1:9200", "m1:9200", ["m1:9200"], ""),
        (" m1:9200 , , m2:9200 ", "m1:9200", ["m1:9200", "m2:9200"], ""),
        ("  kvn://m1:9200,m2:9200/data/  ", "m1:9200", ["m1:9200", "m2:9200"], "/data"),
        ("kvn://m1:9200/", "m1:9200", ["m1:9200"], ""),
        ("kvn:// m1:9200 /a/b", "m1:9200", ["m1:9200"], "/a/b"),
        # White space is trimmed in the Unicode sense, not only ASCII.
        ("\u3000kvn://m1:9200/d\u00a0", "m1:9200", ["m1:9200"], "/d"),
        ("\u2003m1:9200 ,\u00a0m2:9200\u0085", "m1:9200", ["m1:9200", "m2:9200"], ""),
    ],
)
def test_addresses_and_uris(arg, master_addr, master_addrs, root):
    for cfg in (Config(arg), Config.from_uri(arg), Config(master_addr=arg)):
        assert cfg.master_addr == master_addr
        assert cfg.master_addrs == master_addrs
        assert cfg.root == root


@pytest.mark.parametrize(
    "arg, message",
    [
        ("", NON_EMPTY),
        ("   ", NON_EMPTY),
        (" , ,, ", NON_EMPTY),
        ("kvn:///data", "Korvane URI has no master addresses: kvn:///data"),
        ("  kvn://,/x ", "Korvane URI has no master addresses: kvn://,/x"),
    ],
)
def test_address_errors(arg, message):
    with pytest.raises(ConfigError) as e:
        Config(arg)
    assert e.value.args == (message,)
    # The address is parsed before any property is looked at.
    with pytest.raises(ConfigError) as e:
        Config.from_uri(arg, properties={1: "x", "a=b": "c"})
    assert e.value.args == (message,)


def test_defaults_and_attribute_types():
    cfg = Config("m1:9200")
    assert cfg.block_size == 64 << 20
    assert cfg.chunk_size == 1 << 20
    assert cfg.connect_timeout_ms == 30_000
    assert cfg.request_timeout_ms == 300_000
    assert cfg.write_type is None
    assert cfg.auth_type == "simple"
    assert cfg.use_vpc_mapping is False and cfg.metrics_enabled is True
    assert isinstance(cfg.auth_username, str)
    assert cfg.master_addrs is not cfg.master_addrs  # a new list per read
    assert repr(cfg) == 'Config(master_addr="m1:9200", block_size=67108864, auth_type=Simple)'
    with pytest.raises(AttributeError):
        cfg.block_size = 1


@pytest.mark.parametrize(
    "arg, props, master_addr, master_addrs",
    [
        ("m1:9200", {}, "m1:9200", ["m1:9200"]),
        ("m1:9200", {"korvane.master.hostname": "m9"}, "m9:9200", ["m9:9200"]),
        ("m1:9200", {"korvane.master.hostname": "m9", "korvane.master.rpc.port": "7"}, "m9:7", ["m9:7"]),
        # Properties that name the master decide both fields: the client
        # never connects to other masters than the ones it reports.
        ("m1:9200,m2:9200", {"korvane.master.rpc.addresses": "p1:9200"}, "p1:9200", ["p1:9200"]),
        ("m1:9200", {"korvane.master.rpc.addresses": "p1:1, p2:2"}, "p1:1", ["p1:1", "p2:2"]),
        # The key with no entries changes nothing.
        ("m1:9200,m2:9200", {"korvane.master.rpc.addresses": " , "}, "m1:9200", ["m1:9200", "m2:9200"]),
    ],
)
def test_properties_and_masters(arg, props, master_addr, master_addrs):
    cfg = Config(arg, properties=props)
    assert (cfg.master_addr, cfg.master_addrs) == (master_addr, master_addrs)


def test_properties_set_fields_and_ignore_bad_values():
    cfg = Config.from_uri(
        "kvn://m1:9200/r",
        properties={
            "korvane.user.file.writetype.default": "CACHE_THROUGH",
            "korvane.user.block.size.bytes.default": "not a size",
            "unknown.key": "x",
            "korvane.security.authentication.type": "NOSASL",
        },
    )
    assert cfg.write_type == 3 and type(cfg.write_type) is int
    assert cfg.block_size == 64 << 20
    assert cfg.auth_type == "nosasl"
    assert cfg.root == "/r"
    assert repr(cfg).endswith("auth_type=NoSasl)")


class DictSub(dict):
    pass


@pytest.mark.parametrize(
    "props, message",
    [
        ({1: "x"}, "property key must be str: TypeError: 'int' object cannot be cast as 'str'"),
        ({"a.b": 2}, "property value for 'a.b' must be str: TypeError: 'int' object cannot be cast as 'str'"),
        ({"a=b": "x"}, "property key may not contain '=' or newline: \"a=b\""),
        ({"a\nb": "x"}, "property key may not contain '=' or newline: \"a\\nb\""),
        ({"a.b": "x\ny"}, "property value for \"a.b\" may not contain newline"),
        (DictSub({"ok": "1", 5: "x"}), "property key must be str: TypeError: 'int' object cannot be cast as 'str'"),
        # Both types are checked before the texts: a bad key type wins over a
        # bad value type, and a bad value type over a key holding "=".
        ({1: 2}, "property key must be str: TypeError: 'int' object cannot be cast as 'str'"),
        ({"a=b": 1}, "property value for 'a=b' must be str: TypeError: 'int' object cannot be cast as 'str'"),
    ],
)
def test_property_errors(props, message):
    with pytest.raises(ConfigError) as e:
        Config("m1:9200", properties=props)
    assert e.value.args == (message,)


def test_surrogate_key_reports_encode_error():
    with pytest.raises(ConfigError) as e:
        Config("m1:9200", properties={"\ud800": "x"})
    assert str(e.value).startswith("property key must be str: UnicodeEncodeError: ")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Config(1), "argument 'master_addr': 'int' object cannot be cast as 'str'"),
        (lambda: Config("m", properties=[]), "argument 'properties': 'list' object cannot be cast as 'dict'"),
        (lambda: Config.from_uri(b"kvn://m"), "argument 'uri': 'bytes' object cannot be cast as 'str'"),
        (lambda: Config.from_properties_file(None), "argument 'path': 'NoneType' object cannot be cast as 'str'"),
        (lambda: Config(1, properties=[]), "argument 'master_addr': 'int' object cannot be cast as 'str'"),
        (lambda: Config(), "Config.__new__() missing 1 required positional argument: 'master_addr'"),
        (lambda: Config("m", {}), "Config.__new__() takes 1 positional argument but 2 were given"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_surrogate_address_raises_unicode_error():
    with pytest.raises(UnicodeEncodeError):
        Config("\ud800")


def test_environment_overrides_everything(monkeypatch):
    monkeypatch.setenv("KORVANE_MASTER_ADDR", "env:1")
    monkeypatch.setenv("KORVANE_BLOCK_SIZE", "1048576")
    cfg = Config("m1:9200", properties={"korvane.master.hostname": "p"})
    assert cfg.master_addr == "env:1"
    assert cfg.block_size == 1 << 20


def test_from_properties_file(tmp_path, monkeypatch):
    path = tmp_path / "korvane-site.properties"
    path.write_text(
        "# comment\n"
        "korvane.master.hostname = filehost\n"
        "korvane.master.rpc.port: 9300\n"
        "korvane.user.network.data.transfer.chunk.size=2MB\n"
    )
    cfg = Config.from_properties_file(str(path))
    assert cfg.master_addr == "filehost:9300"
    assert cfg.chunk_size == 2 << 20
    monkeypatch.setenv("KORVANE_CHUNK_SIZE", "4096")
    assert Config.from_properties_file(str(path)).chunk_size == 4096


def test_from_properties_file_errors(tmp_path):
    missing = tmp_path / "missing.properties"
    with pytest.raises(ConfigError) as e:
        Config.from_properties_file(str(missing))
    assert str(e.value).startswith(f"failed to read config file '{missing}': ")
    bad = tmp_path / "bad.properties"
    bad.write_bytes(b"korvane.master.hostname=\xff\n")
    with pytest.raises(ConfigError) as e:
        Config.from_properties_file(str(bad))
    assert str(e.value).startswith(f"failed to read config file '{bad}': ")
