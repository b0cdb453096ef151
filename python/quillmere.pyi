"""DAT databases and QMA archives from Python: open a container, walk its entries, read payloads
and decoded records, write archives. Errors are quillmere.Error subclasses carrying dat-tool's
messages; file reads and decompression release the GIL, so threads overlap."""

import os
from pathlib import Path
from types import TracebackType
from typing import Any, Iterable, Iterator, NamedTuple, Sequence, Union

__version__: str

FileId = Union[int, str]
"""A file ID: an int from 0 to 0xFFFFFFFF, or text as dat-tool reads it ("0x0E00000E", "1A", "42")."""

StrPath = Union[str, os.PathLike[str]]
Data = Union[bytes, bytearray, memoryview]

class Error(Exception):
    """Base class of the errors the libraries report; the text is the message dat-tool prints,
    the causes follow as __cause__."""

class IoError(Error, OSError):
    """An input or output error ("IO error: ...")."""

class BinReadError(Error):
    """A record that does not decode ("Binary read error: ...")."""

class NotFound(Error, LookupError):
    """A file ID the container does not hold."""

class DuplicateId(Error):
    """A file ID given twice."""

class DuplicateNamespacedId(Error):
    """A file ID given twice in one namespace."""

class InvalidMagic(Error):
    """A file that is not of the format it is opened as."""

class UnsupportedVersion(Error):
    """An archive of a version this library does not read."""

class InvalidNamespace(Error, ValueError):
    """A namespace label that is not valid, given or stored."""

class Corruption(Error):
    """A container whose structures contradict each other."""

class DecompressionFailed(Error):
    """A compressed payload that does not decompress."""

class PathError(Error, OSError):
    """A file that cannot be opened."""

class OtherError(Error):
    """Any other library error ("Other error: ...")."""

class Entry(NamedTuple):
    """One entry of a container, as list shows it."""

    id: int
    """File ID."""
    type: int
    """Type code: the DAT classification of the ID, or the archive record's type ID."""
    type_label: str
    """Label of the type code, such as 'Texture (DDS/JPG)'; 'Unknown' for codes that name no type."""
    size: int
    """Payload size as the directory or index records it (for a compressed DAT entry, the stored size)."""
    offset: int
    """Position of the payload in the file (a DAT entry's first block)."""
    flags: int
    """A DAT entry's bit flags, or an archive record's flags byte."""
    namespace: str | None
    """The archive namespace, or the DAT dataset's label (None when the dataset names none)."""
    compressed: bool
    """Whether the payload is stored compressed."""

class DamagedEntry(NamedTuple):
    """A damaged entry as verify reports it."""

    namespace: str | None
    id: int
    message: str

class EntryHash(NamedTuple):
    """An entry's digest as hash reports it."""

    namespace: str | None
    id: int
    type: int
    path: str
    """Where unpack writes the entry: '{ID:08X}.{TYPE:X}', in a folder per namespace when there are several."""
    size: int
    sha256: str
    """64 lower-case hexadecimal digits."""

class Container:
    """An open DAT database or QMA archive. Made by quillmere.open; usable as a context manager,
    which closes it on leaving."""

    @property
    def path(self) -> Path:
        """The path it was opened from."""
    @property
    def kind(self) -> str:
        """"DAT" for a DAT database, "QMA" for an archive."""
    @property
    def namespaces(self) -> list[str]:
        """The archive's namespace labels in index order; for a DAT database its dataset's label, or none."""
    @property
    def closed(self) -> bool:
        """Whether close() was called."""
    def __len__(self) -> int:
        """The number of entries: the directory's for a DAT database, the header's count for an archive."""
    def __iter__(self) -> Iterator[Entry]:
        """The entries as list shows them: a DAT database's by ascending ID, an archive's in index order."""
    def read(self, id: FileId, namespace: str | None = None) -> bytes:
        """The payload of file `id`, decompressed, as export writes it. Raises NotFound for a missing ID."""
    def extract(self, id: FileId, namespace: str | None = None) -> tuple[str, bytes]:
        """The file extract writes for `id`, as (default file name, bytes)."""
    def verify(self, namespace: str | None = None, *, jobs: int | None = None) -> list[DamagedEntry]:
        """Reads and checks every entry on `jobs` threads (default: the CPUs this process may run
        on) and returns the damaged ones as verify reports them, in entry order."""
    def hash(self, namespace: str | None = None, *, jobs: int | None = None) -> list[EntryHash]:
        """The SHA-256 of every entry's payload as the hash command computes it, in its order and
        under unpack's paths."""
    def close(self) -> None:
        """Closes the file; a read running in another thread finishes first."""
    def __enter__(self) -> Container: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None: ...

def open(path: StrPath) -> Container:
    """Opens a DAT database or QMA archive by its extension: ".dat" and ".qma" in any case; any
    other name opens the same name ending in .qma, else .dat, whichever exists. "STORE@LABEL",
    where STORE is a version store's folder, opens that stored version, rebuilt into an unnamed
    temporary file."""

def spell_table(
    container: Container,
    *,
    schools: Sequence[str] | None = None,
    categories: Sequence[int] | None = None,
    fields: Sequence[str] | None = None,
    preset: str = "base",
    namespace: str | None = None,
) -> dict[str, Any]:
    """The spell table as the document spell-export writes, as Python values: equal to json.loads
    of its output for the same options: {"fileId": int, "fields": [str], "spells": {str: {str: value}}}."""

def weenie(container: Container, id: FileId, namespace: str | None = None) -> dict[str, Any]:
    """The weenie stored as file `id`: id, class_id, weenie_type, name, icon_id and properties, a
    dict per key set ("int", "int64", "bool", "float", "string", "data_id", "instance_id") from
    property code to value."""

def weenie_table(container: Container, id: FileId, namespace: str | None = None) -> dict[str, Any]:
    """The weenie table stored as file `id`: {"id": int, "weenies": {key: weenie fields}}."""

def landblock(container: Container, id: FileId, namespace: str | None = None) -> dict[str, Any]:
    """The landblock as the landblock command reads it: id, has_objects, terrain, height,
    heightmap (9 rows, north first) and info (static objects and buildings, or None)."""

def pack(
    path: StrPath,
    entries: Iterable[tuple[FileId, int, Data] | tuple[FileId, int, Data, str]],
    *,
    compress: bool = True,
    namespace: str | None = None,
    jobs: int | None = None,
) -> int:
    """Writes a QMA archive at `path` from `entries` and returns how many it holds; the archive
    appears whole or not at all."""


def sql(container: Container, path: StrPath, *, namespace: str | None = None, jobs: int | None = None) -> dict[str, int]:
    """Writes the container's entries and decoded records into the SQLite database `path`, as
    dat-tool sql does, and returns {"entries", "records", "errors"}."""


def search(
    source: Container | StrPath,
    query: str,
    *,
    kind: str | None = None,
    limit: int = 20,
    namespace: str | None = None,
    jobs: int | None = None,
) -> list[dict[str, Any]]:
    """Full-text search over the decoded records' text of an open container or a database sql
    wrote: {"kind", "id", "field", "snippet"} per hit, best first."""
