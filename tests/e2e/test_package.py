"""The Debian package: cpack on the existing build, then what the .deb holds (the service files
and nothing else, a stripped binary, the manual page, the copyright file and the changelog), its
control fields and maintainer files, what lintian finds in it, whether apt could install it here,
and the unpacked package at work: the binary's version and configuration check, and the systemd
units as systemd reads them (verify, sandbox). Also `cmake --install` under a prefix other than
/usr, whose unit must point into that prefix."""
import gzip
import json
import os
import re
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

from conftest import ROOT, binary

CPACK_TIMEOUT = 300  # install, strip and compress a ~100 MB binary (a few seconds when idle)
TOOL_TIMEOUT = 60

# Paths of the regular files in the package (directories aside) and their modes.
SHIPPED = {
    "usr/bin/nimbrel": 0o755,
    "etc/nimbrel/config.yaml": 0o644,
    "lib/systemd/system/nimbrel.service": 0o644,
    "lib/systemd/system/nimbrel.socket": 0o644,
    "usr/share/man/man8/nimbrel.8.gz": 0o644,
    "usr/share/doc/nimbrel/copyright": 0o644,
    "usr/share/doc/nimbrel/changelog.gz": 0o644,
}
CONFFILES = ["/etc/nimbrel/config.yaml"]
MAINTAINER_SCRIPTS = ["postinst", "prerm", "postrm"]
UNIT = "nimbrel.service"
SOCKET = "nimbrel.socket"


def tool(name):
    path = shutil.which(name) or (f"/usr/bin/{name}" if os.access(f"/usr/bin/{name}", os.X_OK)
                                  else None)
    if not path:
        pytest.skip(f"{name} is not installed (scripts/setup installs it)")
    return path


def run(*args, timeout=TOOL_TIMEOUT, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True,
                          timeout=timeout, **kwargs)


def checked(*args, **kwargs):
    result = run(*args, **kwargs)
    assert result.returncode == 0, f"{args}: {result.returncode}\n{result.stdout}{result.stderr}"
    return result.stdout


class Package:
    def __init__(self, deb, root, build_bin):
        self.deb = deb
        self.root = root              # the package unpacked with dpkg-deb -x
        self.build_bin = build_bin    # the binary it was made from

    def field(self, name):
        return checked(tool("dpkg-deb"), "-f", self.deb, name).strip()

    def control_file(self, name):
        return checked(tool("dpkg-deb"), "--info", self.deb, name)


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    build_bin = Path(binary("NIMBREL_BIN", "build/nimbrel"))
    cpack_config = build_bin.parent / "CPackConfig.cmake"
    assert cpack_config.exists(), f"{cpack_config} missing: configure the build (scripts/build)"
    tool("dpkg-deb")
    tool("dpkg-shlibdeps")  # CPack's dependency scan
    out = tmp_path_factory.mktemp("package")
    result = run("cpack", "--config", cpack_config, "-B", out, timeout=CPACK_TIMEOUT)
    assert result.returncode == 0, result.stdout + result.stderr
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, f"cpack made {debs}"
    root = out / "root"
    checked(tool("dpkg-deb"), "-x", debs[0], root)
    return Package(debs[0], root, build_bin)


def test_the_package_holds_the_service_files_alone(package):
    listing = checked(tool("dpkg-deb"), "-c", package.deb)
    files = {}
    for line in listing.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        assert owner == "root/root", line
        if not mode.startswith("d"):
            files[path.removeprefix("./")] = mode
    assert set(files) == set(SHIPPED)
    for path, mode in SHIPPED.items():
        assert files[path] == stat.filemode(stat.S_IFREG | mode), path


def test_the_binary_is_the_build_stripped(package):
    packaged = package.root / "usr/bin/nimbrel"
    assert checked(packaged, "--version") == checked(package.build_bin, "--version")
    sections = checked(tool("readelf"), "-S", "-W", packaged)
    assert ".text" in sections
    assert ".symtab" not in sections and ".debug_" not in sections


def test_control_fields(package):
    version = checked(package.build_bin, "--version").strip()
    arch = checked(tool("dpkg"), "--print-architecture").strip()
    assert package.field("Package") == "nimbrel"
    assert package.field("Version") == version.removeprefix("v")
    assert package.field("Architecture") == arch
    assert package.deb.name == f"nimbrel_{package.field('Version')}_{arch}.deb"
    for name in ("Maintainer", "Section", "Description"):
        assert package.field(name), name

    depends = [d.strip().split()[0] for d in package.field("Depends").split(",")]
    for prefix in ("libmongoc-", "libbson-", "libssl", "libyaml-cpp", "zlib1g"):
        assert any(d.startswith(prefix) for d in depends), (prefix, depends)
    assert not [d for d in depends if d.endswith("-dev")], depends


def test_control_archive_conffiles_and_scripts(package, tmp_path):
    control = tmp_path / "control"
    checked(tool("dpkg-deb"), "-e", package.deb, control)
    assert sorted(p.name for p in control.iterdir()) == sorted(
        ["control", "md5sums", "conffiles", *MAINTAINER_SCRIPTS])
    assert package.control_file("conffiles").split() == CONFFILES
    for name in CONFFILES:
        assert (package.root / name.lstrip("/")).is_file(), name
    for name in MAINTAINER_SCRIPTS:
        script = control / name
        assert os.access(script, os.X_OK), name
        assert script.read_text().startswith("#!/bin/sh\n"), name
        checked("sh", "-n", script)


def test_apt_could_install_it_here(package):
    # A simulation against this machine's package state: every dependency is satisfiable, by
    # the libraries the build itself links.
    out = checked(tool("apt-get"), "install", "--simulate", "-q", package.deb, timeout=120)
    assert re.findall(r"^Inst (\S+)", out, re.M) == ["nimbrel"], out


def unit_commands(unit_text):
    """ExecStartPre and ExecStart of a unit: key -> argument list."""
    commands = {}
    for line in unit_text.splitlines():
        key, _, value = line.partition("=")
        if key in ("ExecStartPre", "ExecStart"):
            commands[key] = value.split()
    return commands


def test_the_unit_runs_the_packaged_binary_on_the_packaged_configuration(package):
    commands = unit_commands((package.root / "lib/systemd/system" / UNIT).read_text())
    assert set(commands) == {"ExecStartPre", "ExecStart"}
    for key, argv in commands.items():
        assert argv[0] == "/usr/bin/nimbrel", key
        config = argv[argv.index("-c") + 1]
        assert config == CONFFILES[0], key
        # The command as the unit gives it, its paths inside the unpacked package.
        argv = [str(package.root / a.lstrip("/")) if a.startswith("/") else a for a in argv]
        if key == "ExecStartPre":
            result = run(*argv, timeout=30)
            assert (result.returncode, result.stdout, result.stderr) == (
                0, "configuration ok\n", ""), result


def unit_root(package, tmp_path):
    """The unpacked package plus this machine's own units (the targets the unit orders itself
    against), as a root directory for systemd-analyze."""
    root = tmp_path / "root"
    shutil.copytree(package.root, root, symlinks=True)
    shutil.copytree(Path("/lib/systemd/system").resolve(), root / "usr/lib/systemd/system",
                    symlinks=True, dirs_exist_ok=True)
    return root


def test_systemd_finds_no_problem_in_the_units(package, tmp_path):
    # --root: the units are read from the package's /lib/systemd/system, their commands are
    # looked up inside it, and the service's Documentation= (man:nimbrel(8)) in the package's
    # manual pages. Unknown keys and bad values are only warnings, so the output must be empty.
    analyze = tool("systemd-analyze")
    result = run(analyze, "verify", f"--root={unit_root(package, tmp_path)}", UNIT, SOCKET,
                 env=dict(os.environ, MANPATH=str(package.root / "usr/share/man")))
    assert (result.returncode, result.stdout + result.stderr) == (0, "")


def test_lintian_finds_no_error_and_no_warning(package):
    # Informational tags (I:) are not shown by default; errors (E:) and warnings (W:) are.
    result = run(tool("lintian"), "--fail-on", "error,warning", package.deb, timeout=300)
    tags = [line for line in result.stdout.splitlines() if re.match(r"^[EW]: ", line)]
    assert (result.returncode, tags) == (0, []), result.stdout + result.stderr


def test_the_documents_name_this_version_and_maintainer(package):
    version = package.field("Version")
    maintainer = package.field("Maintainer")
    doc = package.root / "usr/share/doc/nimbrel"
    changelog = gzip.decompress((doc / "changelog.gz").read_bytes()).decode()
    assert changelog.startswith(f"nimbrel ({version}) "), changelog
    assert f"\n -- {maintainer}  " in changelog, changelog
    assert f"Upstream-Contact: {maintainer}\n" in (doc / "copyright").read_text()
    page = gzip.decompress((package.root / "usr/share/man/man8/nimbrel.8.gz").read_bytes()).decode()
    assert page.startswith('.TH NIMBREL 8 "'), page[:80]
    assert f'"nimbrel {version}"' in page.splitlines()[0]
    # What the page must tell an operator.
    for section in ("SYNOPSIS", "OPTIONS", "CONFIGURATION", "SIGNALS", "ENVIRONMENT", "FILES",
                    "EXIT STATUS"):
        assert f"\n.SH {section}\n" in page, section


def test_the_unit_sandboxes_the_service(package, tmp_path):
    analyze = tool("systemd-analyze")
    out = checked(analyze, "security", "--offline=yes", f"--root={unit_root(package, tmp_path)}",
                  "--json=short", "--no-pager", UNIT)
    passed = {check["json_field"]: check["set"] for check in json.loads(out)}
    # A transient user, the system read-only (ProtectSystem=strict), no homes, no shared /tmp,
    # no privilege gain, no capabilities at all.
    for name in ("UserOrDynamicUser", "ProtectSystem", "ProtectHome", "PrivateTmp",
                 "NoNewPrivileges", "AmbientCapabilities"):
        assert passed.get(name) is True, (name, passed.get(name))
    capabilities = {k: v for k, v in passed.items() if k.startswith("CapabilityBoundingSet_")}
    assert capabilities and all(capabilities.values()), capabilities


@pytest.mark.parametrize("args, env, maintainer", [
    ([], {}, "nimbrel maintainers <maintainers@nimbrel.invalid>"),
    ([], {"DEBFULLNAME": "Jane Doe", "DEBEMAIL": "jane@example.org"},
     "Jane Doe <jane@example.org>"),
    (["-DNIMBREL_PACKAGE_MAINTAINER=Ops Team <ops@example.net>"],
     {"DEBFULLNAME": "Jane Doe", "DEBEMAIL": "jane@example.org"}, "Ops Team <ops@example.net>"),
])
def test_the_maintainer_is_set_when_the_build_is_configured(tmp_path, args, env, maintainer):
    # A fresh build tree, configured only: the control field and the documents' signatures.
    tree = tmp_path / "tree"
    clean_env = {k: v for k, v in os.environ.items() if k not in ("DEBFULLNAME", "DEBEMAIL")}
    checked("cmake", "-S", ROOT, "-B", tree, "-G", "Ninja", *args, env={**clean_env, **env},
            timeout=120)
    assert f'set(CPACK_PACKAGE_CONTACT "{maintainer}")' in (tree / "CPackConfig.cmake").read_text()
    doc = tree / "packaging/doc"
    assert f"\n -- {maintainer}  " in (doc / "changelog").read_text()
    assert f"Upstream-Contact: {maintainer}\n" in (doc / "copyright").read_text()


def test_install_under_another_prefix_points_the_unit_there(package, tmp_path):
    # Outside /usr, the configuration and the unit stay inside the prefix and the unit follows.
    prefix = tmp_path / "prefix"
    checked("cmake", "--install", package.build_bin.parent, "--prefix", prefix,
            "--component", "nimbrel")
    files = sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if not p.is_dir())
    assert files == ["bin/nimbrel", "etc/nimbrel/config.yaml", "lib/systemd/system/nimbrel.service",
                     "lib/systemd/system/nimbrel.socket", "share/doc/nimbrel/changelog.gz",
                     "share/doc/nimbrel/copyright", "share/man/man8/nimbrel.8.gz"]
    unit = prefix / "lib/systemd/system" / UNIT
    for key, argv in unit_commands(unit.read_text()).items():
        assert argv[0] == str(prefix / "bin/nimbrel"), key
        assert argv[argv.index("-c") + 1] == str(prefix / "etc/nimbrel/config.yaml"), key
    result = run(tool("systemd-analyze"), "verify", unit, prefix / "lib/systemd/system" / SOCKET,
                 env=dict(os.environ, MANPATH=str(prefix / "share/man")))
    assert (result.returncode, result.stdout + result.stderr) == (0, "")
