"""What the installed package is made of: its version, its type stubs and where its shared libraries live."""

from __future__ import annotations

import ast
import importlib.metadata
from pathlib import Path
from types import ModuleType

import numpy as np
import pytest
import vortan_cpu
import vortan_module


def test_version_is_the_package_metadata_version():
    assert vortan_module.__version__ == importlib.metadata.version("vortan_module")


def stub_of(module: ModuleType) -> ast.Module:
    """The stub installed beside the module's binary (for editors and pyright), the same text in the stub-only
    package that mypy reads."""
    beside = Path(module.__file__).with_name(f"{module.__name__}.pyi")
    package = Path(module.__file__).with_name(f"{module.__name__}-stubs") / "__init__.pyi"
    assert beside.is_file() and package.is_file(), f"stubs missing beside {module.__file__}"
    text = beside.read_text(encoding="utf-8")
    assert package.read_text(encoding="utf-8") == text
    return ast.parse(text)


def public(name: str) -> bool:
    return not name.startswith("_") or name in ("__init__", "__version__")


def stub_members(body: list[ast.stmt]) -> dict[str, list[ast.AST]]:
    """Public names a stub body defines, each with its definitions (overloads define one name several times)."""
    members: dict[str, list[ast.AST]] = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            name = node.name
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            name = node.target.id
        else:
            continue
        if public(name):
            members.setdefault(name, []).append(node)
    return members


def help_texts(function) -> list[str]:
    """The docstrings of a bound function, one per overload, as the module registered them."""
    return [entry[1] for entry in function.__nb_signature__]


def stub_help_texts(definitions: list[ast.AST]) -> list[str]:
    # The bindings drop a docstring's leading line break; so does this, to compare like with like.
    texts = [ast.get_docstring(node, clean=False) for node in definitions]
    return [text[1:] if text and text.startswith("\n") else text for text in texts]


@pytest.mark.parametrize("module", [vortan_module, vortan_cpu], ids=lambda m: m.__name__)
def test_stub_names_exactly_the_module_members_with_their_help_texts(module):
    stub = stub_of(module)
    assert ast.get_docstring(stub, clean=False) == module.__doc__
    members = stub_members(stub.body)
    assert sorted(members) == sorted(name for name in vars(module) if public(name))
    for name, definitions in members.items():
        runtime = getattr(module, name)
        if isinstance(definitions[0], ast.ClassDef):
            (class_stub,) = definitions
            methods = stub_members(class_stub.body)
            # A class that Python code cannot construct has only the binding library's refusing __init__.
            bound = [n for n, member in vars(runtime).items()
                     if public(n) and (n != "__init__" or hasattr(member, "__nb_signature__"))]
            assert sorted(methods) == sorted(bound), name
            for method, method_definitions in methods.items():
                function = getattr(runtime, method)
                if isinstance(function, property):
                    function = function.fget
                assert stub_help_texts(method_definitions) == help_texts(function), f"{name}.{method}"
        elif isinstance(definitions[0], ast.FunctionDef):
            assert stub_help_texts(definitions) == help_texts(runtime), name


def loaded_libraries() -> list[Path]:
    with open("/proc/self/maps", encoding="utf-8") as maps:
        return sorted({Path(line.split()[-1]) for line in maps if ".so" in line and "/" in line})


def test_cpu_device_library_lives_in_the_package_folder_and_is_loaded_from_there():
    site = Path(vortan_module.__file__).parent
    (library,) = [path for path in loaded_libraries() if path.name.startswith("libvortan_cpu_device")]
    assert library.parent == site / "vortan_module.libs"
    assert not list(site.glob("libvortan*")), "nothing of the package lies loose at the top of site-packages"
    # Both modules see one runtime: a stream that vortan_cpu creates is one vortan_module accepts.
    stream = vortan_cpu.create_stream(0)
    engine = vortan_module.VortanEngine(vortan_cpu.to_device(np.zeros((0, 3, 3), np.float32)))
    engine.brute_force(vortan_cpu.to_device(np.zeros((1, 3), np.float32)), stream=stream)
    vortan_cpu.destroy_stream(stream)
