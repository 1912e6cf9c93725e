#!/bin/sh
# Regenerates the transform fixtures with tools independent of our code: Python's zlib
# (raw deflate, wbits -15) and base64, and the openssl command line for Blowfish-CBC.
# Key: the first 16 characters of the session secret "0123456789abcdefTAIL"; IV "90246135".
set -eu
cd "$(dirname "$0")"
KEY=30313233343536373839616263646566
IV=3930323436313335
BF="openssl enc -provider legacy -provider default -bf-cbc -nopad -K $KEY -iv $IV"

# Blowfish alone: 25 bytes zero-padded to 32, and 16 bytes that need no padding.
printf 'The quick brown fox jumps' > bf_plain25.bin
python3 -c "import sys; d=open('bf_plain25.bin','rb').read(); sys.stdout.buffer.write(d+b'\0'*(-len(d)%8))" | $BF > bf_cipher25.bin
printf '0123456789ABCDEF' > bf_plain16.bin
$BF < bf_plain16.bin > bf_cipher16.bin
# The same 25 bytes under a second key ("fedcba9876543210").
python3 -c "import sys; d=open('bf_plain25.bin','rb').read(); sys.stdout.buffer.write(d+b'\0'*(-len(d)%8))" \
    | openssl enc -provider legacy -provider default -bf-cbc -nopad \
        -K 66656463626139383736353433323130 -iv $IV > bf_cipher25_key2.bin

# Raw deflate of a small reply, zlib's default level.
cat > nm_reply.xml <<'XML'
<?xml version='1.0'?>
<qvp version='1.0'>
<protocol-id>RequestMachineList</protocol-id>
<protocol-results>
<action-result>1</action-result>
<list-items>1</list-items>
<machine-list>
<machine>
<machine-guid>A1B2C3D4-0000-1111-2222-333344445555</machine-guid>
<backupsetguid>A1B2C3D4-0000-1111-2222-333344445555</backupsetguid>
<machine-name>caf&#233; desk</machine-name>
</machine>
</machine-list>
</protocol-results>
</qvp>
XML
python3 -c "
import zlib
d=open('nm_reply.xml','rb').read()
c=zlib.compressobj(6, zlib.DEFLATED, -15)
open('nm_reply.deflate','wb').write(c.compress(d)+c.flush())"

# The whole network-manager text transform of that reply.
python3 -c "
import base64
open('nm_reply.b64','wb').write(base64.b64encode(open('nm_reply.deflate','rb').read()))"
python3 -c "import sys; d=open('nm_reply.b64','rb').read(); sys.stdout.buffer.write(d+b'\0'*(-len(d)%8))" \
    | $BF | python3 -c "import sys,base64; sys.stdout.buffer.write(base64.b64encode(sys.stdin.buffer.read()))" \
    > nm_reply.wire
rm nm_reply.b64
