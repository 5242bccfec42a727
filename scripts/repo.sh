#!/usr/bin/env bash
# make repo DIR=...: the packages given added to a signed apt repository in
# DIR (made when it is not there): pool/main/h/hatmon/ holds every package
# added so far, dists/stable/main/binary-ARCH/Packages lists them for amd64,
# arm64 and armhf, and dists/stable/Release (InRelease, Release.gpg) is
# signed with gpg's key KEY (its default key when KEY is empty; GNUPGHOME is
# honoured). The key's public half goes to DIR/hatmon-archive-keyring.gpg.
# Any web server that serves DIR makes it an apt source:
#   deb [signed-by=/usr/share/keyrings/hatmon-archive-keyring.gpg] http://HOST/PATH stable main
#   scripts/repo.sh DIR KEY PACKAGE.deb...
set -euo pipefail
[ $# -ge 3 ] || {
  echo "usage: $0 DIR KEY PACKAGE.deb..." >&2
  exit 2
}
dir=$1 key=$2
shift 2
for t in apt-ftparchive gpg; do
  command -v "$t" >/dev/null || {
    echo "repo.sh: $t is missing (make deps-repo installs it)" >&2
    exit 1
  }
done
suite=stable
arches="amd64 arm64 armhf"
# A key with a passphrase: gpg's agent asks for it on this terminal.
if [ -t 0 ]; then
  GPG_TTY=$(tty)
  export GPG_TTY
fi
signer=()
[ -z "$key" ] || signer=(--local-user "$key")

pool=$dir/pool/main/h/hatmon
mkdir -p "$pool"
for deb in "$@"; do
  name=$(basename "$deb")
  # A version once published is never changed: apt would refuse the file
  # whose checksum differs from the one it was told.
  if [ -e "$pool/$name" ] && ! cmp -s "$deb" "$pool/$name"; then
    echo "repo.sh: $pool/$name is there with other contents: give the package a new version" >&2
    exit 1
  fi
  cp "$deb" "$pool/$name"
done

(
  cd "$dir"
  for arch in $arches; do
    mkdir -p "dists/$suite/main/binary-$arch"
    apt-ftparchive --arch "$arch" packages pool >"dists/$suite/main/binary-$arch/Packages"
    gzip -9nkf "dists/$suite/main/binary-$arch/Packages"
  done
  apt-ftparchive -o APT::FTPArchive::Release::Origin=hatmon -o APT::FTPArchive::Release::Label=hatmon \
    -o APT::FTPArchive::Release::Suite="$suite" -o APT::FTPArchive::Release::Codename="$suite" \
    -o APT::FTPArchive::Release::Architectures="$arches" -o APT::FTPArchive::Release::Components=main \
    release "dists/$suite" >"dists/$suite/Release.new"
  mv "dists/$suite/Release.new" "dists/$suite/Release"
  gpg --yes "${signer[@]}" --clearsign -o "dists/$suite/InRelease" "dists/$suite/Release"
  gpg --yes "${signer[@]}" --armor --detach-sign -o "dists/$suite/Release.gpg" "dists/$suite/Release"
)
# The public key of the key that signed, for the owner to copy to the Pi.
fpr=$(gpg --batch --with-colons --list-keys ${key:+"$key"} | awk -F: '$1 == "fpr" { print $10; exit }')
gpg --batch --yes --export "$fpr" >"$dir/hatmon-archive-keyring.gpg"
echo "hatmon: $dir: $(cd "$pool" && ls | wc -l) packages, signed by $fpr"
