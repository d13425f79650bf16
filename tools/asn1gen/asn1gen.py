#!/usr/bin/env python3
"""Generates the C++ types and aligned-PER codec of ASN.1 modules.

Reads ASN.1 module files (the subset of X.680/X.681/X.683 that the H.323 family
uses), and writes for each module a header and several source files into the
output folder. The generated code uses the runtime in h323/asn/per.h.

    asn1gen.py --out DIR --config CONFIG.json

CONFIG names the input files, the C++ namespace of each module and how many
source files to split each module into (see tools/asn1gen/h323.json).
"""

import argparse
import json
import os
import re
import sys

# ---------------------------------------------------------------------------
# Lexer

TOKEN_RE = re.compile(r'''
    (?P<ws>\s+)
  | (?P<str>"(?:[^"]|"")*")
  | (?P<assign>::=)
  | (?P<ellipsis>\.\.\.)
  | (?P<range>\.\.)
  | (?P<lgroup>\[\[)
  | (?P<rgroup>\]\])
  | (?P<field>\.&[A-Za-z][A-Za-z0-9-]*)
  | (?P<ident>[A-Za-z][A-Za-z0-9]*(?:-[A-Za-z0-9]+)*)
  | (?P<num>-?[0-9]+)
  | (?P<punct>[{}()\[\],^|!<>:;.@])
''', re.X)


def strip_comments(text):
    out = []
    i = 0
    n = len(text)
    in_str = False
    while i < n:
        c = text[i]
        if in_str:
            out.append(c)
            if c == '"':
                in_str = False
            i += 1
        elif c == '"':
            in_str = True
            out.append(c)
            i += 1
        elif text.startswith('--', i):
            j = i + 2
            while j < n and text[j] != '\n' and not text.startswith('--', j):
                j += 1
            i = j + 2 if text.startswith('--', j) else j
            out.append(' ')
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            i = n if j < 0 else j + 2
            out.append(' ')
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def tokenize(text):
    text = strip_comments(text)
    toks = []
    pos = 0
    while pos < len(text):
        m = TOKEN_RE.match(text, pos)
        if not m:
            raise SyntaxError('cannot read ASN.1 near: %r' % text[pos:pos + 40])
        pos = m.end()
        kind = m.lastgroup
        if kind == 'ws':
            continue
        toks.append(m.group(kind))
    return toks


# ---------------------------------------------------------------------------
# Model

class Constraint:
    """PER-visible constraint parts: value range, size, permitted alphabet."""

    def __init__(self):
        self.lb = None      # int, or None for MIN/absent
        self.ub = None      # int, or None for MAX/absent
        self.has_value = False
        self.ext = False
        self.size = None    # Constraint for SIZE
        self.alphabet = None  # set of characters for FROM

    def merge(self, other):
        """Serial application: the later constraint refines this one."""
        r = Constraint()
        r.lb, r.ub, r.has_value, r.ext = self.lb, self.ub, self.has_value, self.ext
        r.size, r.alphabet = self.size, self.alphabet
        if other is None:
            return r
        if other.has_value:
            r.lb, r.ub, r.has_value, r.ext = other.lb, other.ub, True, other.ext
        if other.size is not None:
            r.size = other.size if self.size is None else self.size.merge(other.size)
        if other.alphabet is not None:
            r.alphabet = other.alphabet
        return r


class Type:
    def __init__(self, kind, **kw):
        self.kind = kind          # see parse_builtin
        self.constraint = None    # Constraint or None
        self.components = []      # SEQUENCE/SET/CHOICE: list of Component
        self.extensible = False
        self.items = []           # ENUMERATED root: list of (name, value)
        self.ext_items = []       # ENUMERATED additions
        self.elem = None          # SEQUENCE OF element
        self.ref = None           # (module name or None, type name)
        self.args = []            # actual parameters of a parameterized reference
        self.inner = None         # open type: the constraining type
        self.strtype = None       # character string type name
        self.tag = None           # (class, number) when tagged
        self.__dict__.update(kw)


class Component:
    def __init__(self, name, type_, optional=False, default=None, addition=False, group=None):
        self.name = name
        self.type = type_
        self.optional = optional
        self.default = default
        self.addition = addition  # an extension addition (or in an addition group)
        self.group = group        # index of its extension addition group, or None


class Module:
    def __init__(self, name):
        self.name = name
        self.ns = None
        self.types = {}           # name -> Type
        self.order = []           # type names in order of definition
        self.params = {}          # parameterized type name -> (params, Type)
        self.imports = {}         # symbol -> module name as written
        self.file = None


STRING_TYPES = {
    'IA5String', 'NumericString', 'PrintableString', 'VisibleString', 'BMPString', 'GeneralString',
    'UTF8String', 'GraphicString', 'TeletexString', 'T61String', 'VideotexString', 'UniversalString',
    'ISO646String',
}


# ---------------------------------------------------------------------------
# Parser

class Parser:
    def __init__(self, toks, fname):
        self.toks = toks
        self.i = 0
        self.fname = fname

    def peek(self, k=0):
        j = self.i + k
        return self.toks[j] if j < len(self.toks) else None

    def next(self):
        t = self.peek()
        if t is None:
            raise SyntaxError('%s: unexpected end' % self.fname)
        self.i += 1
        return t

    def expect(self, t):
        got = self.next()
        if got != t:
            raise SyntaxError('%s: expected %r, got %r near %r' % (self.fname, t, got, self.toks[self.i - 5:self.i + 5]))
        return got

    def accept(self, t):
        if self.peek() == t:
            self.i += 1
            return True
        return False

    def skip_balanced(self, open_='{', close='}'):
        self.expect(open_)
        depth = 1
        while depth:
            t = self.next()
            if t == open_:
                depth += 1
            elif t == close:
                depth -= 1

    def parse_module(self):
        mod = Module(self.next())
        if self.peek() == '{':
            self.skip_balanced()
        self.expect('DEFINITIONS')
        while self.peek() != '::=':
            self.next()
        self.expect('::=')
        self.expect('BEGIN')
        if self.accept('EXPORTS'):
            while self.next() != ';':
                pass
        if self.accept('IMPORTS'):
            syms = []
            while not self.accept(';'):
                t = self.next()
                if t == ',':
                    continue
                if t == 'FROM':
                    src = self.next()
                    if self.peek() == '{':
                        self.skip_balanced()
                    for s in syms:
                        mod.imports[s] = src
                    syms = []
                    continue
                if self.peek() == '{' and self.peek(1) == '}':  # SIGNED{}
                    self.next()
                    self.next()
                syms.append(t)
        while not self.accept('END'):
            self.parse_assignment(mod)
        return mod

    def parse_assignment(self, mod):
        name = self.next()
        if self.peek() == '{':
            # parameterized type assignment
            self.next()
            params = []
            while not self.accept('}'):
                t = self.next()
                if t != ',':
                    params.append(t)
            self.expect('::=')
            mod.params[name] = (params, self.parse_type())
            return
        if self.peek() != '::=':
            # value or value set assignment: not needed for encoding
            while self.next() != '::=':
                pass
            if self.peek() == '{':
                self.skip_balanced()
            else:
                self.next()
            return
        self.expect('::=')
        t = self.parse_type()
        mod.types[name] = t
        mod.order.append(name)

    def parse_tag(self):
        if self.peek() == '[' and self.peek(1) != '[':
            self.next()
            cls = 'CONTEXT'
            if self.peek() in ('APPLICATION', 'UNIVERSAL', 'PRIVATE'):
                cls = self.next()
            num = int(self.next())
            self.expect(']')
            if self.peek() in ('IMPLICIT', 'EXPLICIT'):
                self.next()
            return (cls, num)
        return None

    def parse_type(self):
        tag = self.parse_tag()
        t = self.parse_builtin()
        t.tag = tag
        while self.peek() == '(':
            c = self.parse_constraint_parens()
            t.constraint = c if t.constraint is None else t.constraint.merge(c)
        return t

    def parse_builtin(self):
        t = self.next()
        if t == 'BOOLEAN':
            return Type('BOOLEAN')
        if t == 'NULL':
            return Type('NULL')
        if t == 'INTEGER':
            if self.peek() == '{':
                self.skip_balanced()  # named numbers do not change the encoding
            return Type('INTEGER')
        if t == 'ENUMERATED':
            return self.parse_enumerated()
        if t == 'OCTET':
            self.expect('STRING')
            return Type('OCTET STRING')
        if t == 'BIT':
            self.expect('STRING')
            if self.peek() == '{':
                self.skip_balanced()
            return Type('BIT STRING')
        if t == 'OBJECT':
            self.expect('IDENTIFIER')
            return Type('OBJECT IDENTIFIER')
        if t in STRING_TYPES:
            return Type('STRING', strtype=t)
        if t in ('SEQUENCE', 'SET'):
            if self.peek() == '{':
                return self.parse_sequence(t)
            size = None
            if self.peek() == 'SIZE':
                size = self.parse_constraint_element()
            elif self.peek() == '(':
                size = self.parse_constraint_parens()
            self.expect('OF')
            if re.match(r'[a-z]', self.peek()) and self.peek(1) not in (None,) and self.peek(1)[0].isupper():
                self.next()  # element name
            elem = self.parse_type()
            st = Type(t + ' OF', elem=elem)
            if size is not None:
                st.constraint = size if size.size is not None else None
                if size.size is None:
                    c = Constraint()
                    c.size = size
                    st.constraint = c
            return st
        if t == 'CHOICE':
            return self.parse_sequence('CHOICE')
        if t == 'TYPE-IDENTIFIER':
            self.expect('.&Type')
            inner = None
            if self.peek() == '(':
                self.next()
                inner = self.parse_type()
                self.expect(')')
            return Type('OPEN', inner=inner)
        if t == 'ANY':
            return Type('OPEN')
        if t[0].isupper():
            mod = None
            if self.peek() == '.' and self.peek(1) and self.peek(1)[0].isupper():
                self.next()
                mod, t = t, self.next()
            r = Type('REF', ref=(mod, t))
            if self.peek() == '{':
                self.next()
                while not self.accept('}'):
                    if self.accept(','):
                        continue
                    r.args.append(self.parse_type())
            return r
        raise SyntaxError('%s: unknown type %r' % (self.fname, t))

    def parse_enumerated(self):
        e = Type('ENUMERATED')
        self.expect('{')
        in_ext = False
        next_val = 0
        used = set()
        pending = []
        while True:
            t = self.next()
            if t == '}':
                break
            if t == ',':
                continue
            if t == '...':
                in_ext = True
                if self.accept('!'):
                    self.next()
                continue
            val = None
            if self.accept('('):
                val = int(self.next())
                self.expect(')')
            (e.ext_items if in_ext else e.items).append([t, val])
            if in_ext:
                e.extensible = True
        e.extensible = e.extensible or in_ext
        # values of the root items without a number: the lowest unused
        for item in e.items:
            if item[1] is not None:
                used.add(item[1])
        for item in e.items:
            if item[1] is None:
                while next_val in used:
                    next_val += 1
                item[1] = next_val
                used.add(next_val)
        last = max([v for _, v in e.items] + [-1])
        for item in e.ext_items:
            if item[1] is None:
                item[1] = last + 1
            last = item[1]
            used.add(item[1])
        del pending
        return e

    def parse_sequence(self, kind):
        s = Type(kind)
        self.expect('{')
        markers = 0
        group_no = 0
        while True:
            t = self.peek()
            if t == '}':
                self.next()
                break
            if t == ',':
                self.next()
                continue
            if t == '...':
                self.next()
                if self.accept('!'):
                    self.next()
                markers += 1
                s.extensible = True
                continue
            if t == '[[':
                self.next()
                if re.match(r'^[0-9]+$', self.peek() or '') and self.peek(1) == ':':
                    self.next()
                    self.next()
                while not self.accept(']]'):
                    if self.accept(','):
                        continue
                    c = self.parse_component(kind)
                    c.addition = True
                    c.group = group_no
                    s.components.append(c)
                group_no += 1
                continue
            if t == 'COMPONENTS':
                raise SyntaxError('%s: COMPONENTS OF is not supported' % self.fname)
            c = self.parse_component(kind)
            c.addition = markers == 1
            s.components.append(c)
        return s

    def parse_component(self, kind):
        name = self.next()
        t = self.parse_type()
        c = Component(name, t)
        if kind != 'CHOICE':
            if self.accept('OPTIONAL'):
                c.optional = True
            elif self.accept('DEFAULT'):
                c.default = self.parse_value()
        return c

    def parse_value(self):
        t = self.next()
        if t == '{':
            self.i -= 1
            self.skip_balanced()
            raise SyntaxError('%s: structured DEFAULT values are not supported' % self.fname)
        if re.match(r'^-?[0-9]+$', t):
            return int(t)
        return t

    # --- constraints

    def parse_constraint_parens(self):
        self.expect('(')
        c = self.parse_constraint_body()
        self.expect(')')
        return c

    def parse_constraint_body(self):
        c = self.parse_union()
        if self.accept(','):
            self.expect('...')
            c.ext = True
            if c.size is not None and not c.has_value and c.alphabet is None:
                pass
            if self.accept(','):
                self.parse_union()  # additional elements: not PER-visible
        return c

    def parse_union(self):
        c = self.parse_intersection()
        while self.peek() in ('|', 'UNION'):
            self.next()
            d = self.parse_intersection()
            # hull of two value ranges
            if c.has_value and d.has_value:
                c.lb = None if c.lb is None or d.lb is None else min(c.lb, d.lb)
                c.ub = None if c.ub is None or d.ub is None else max(c.ub, d.ub)
            if c.alphabet is not None and d.alphabet is not None:
                c.alphabet = c.alphabet | d.alphabet
        return c

    def parse_intersection(self):
        c = self.parse_constraint_element()
        while self.peek() in ('^', 'INTERSECTION'):
            self.next()
            d = self.parse_constraint_element()
            c = c.merge(d)
        return c

    def parse_constraint_element(self):
        c = Constraint()
        t = self.peek()
        if t == 'SIZE':
            self.next()
            c.size = self.parse_constraint_parens()
            if c.size.ext:
                pass
            return c
        if t == 'FROM':
            self.next()
            a = self.parse_constraint_parens()
            c.alphabet = a.alphabet
            return c
        if t == 'WITH':
            self.next()
            self.next()  # COMPONENT(S)
            self.skip_balanced()
            return c
        if t == 'CONSTRAINED':
            self.next()
            self.expect('BY')
            self.skip_balanced()
            return c
        if t == '(':
            return self.parse_constraint_parens()
        if t and t.startswith('"'):
            s = self.next()[1:-1]
            if self.accept('..'):
                e = self.next()[1:-1]
                c.alphabet = set(chr(x) for x in range(ord(s), ord(e) + 1))
            else:
                c.alphabet = set(s)
            return c
        if t and t[0].isupper() and t not in ('MIN', 'MAX'):
            # a type constraint (contained subtype): not PER-visible here
            self.parse_type()
            return c
        lo = self.parse_bound()
        hi = lo
        if self.accept('..'):
            hi = self.parse_bound()
        c.lb, c.ub, c.has_value = lo, hi, True
        return c

    def parse_bound(self):
        t = self.next()
        if t in ('MIN', 'MAX'):
            return None
        if re.match(r'^-?[0-9]+$', t):
            return int(t)
        raise SyntaxError('%s: value reference %r in a constraint is not supported' % (self.fname, t))


# ---------------------------------------------------------------------------
# Code generation

CPP_KEYWORDS = set('''
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t char32_t class
compl concept const consteval constexpr constinit const_cast continue co_await co_return co_yield decltype
default delete do double dynamic_cast else enum explicit export extern false float for friend goto if inline
int long mutable namespace new noexcept not not_eq nullptr operator or or_eq private protected public
register reinterpret_cast requires return short signed sizeof static static_assert static_cast struct switch
template this thread_local throw true try typedef typeid typename union unsigned using virtual void volatile
wchar_t while xor xor_eq
'''.split())
# Identifiers the C library defines as macros.
CPP_MACROS = {'EOF', 'NULL', 'DOMAIN', 'OVERFLOW', 'UNDERFLOW', 'SING', 'TLOSS', 'PLOSS', 'errno', 'stdin',
              'stdout', 'stderr', 'major', 'minor', 'unix', 'linux', 'assert'}
CHOICE_RESERVED = {'has_value', 'index', 'clear', 'tag', 'get', 'emplace', 'kInfo', 'Tag',
                   'unknown_extension', 'set_unknown_extension', 'is_unknown_extension'}


def ident(name):
    s = name.replace('-', '_')
    if s in CPP_KEYWORDS or s in CPP_MACROS:
        s += '_'
    return s


def type_ident(name):
    return ident(name)


class Named:
    """A C++ class to emit: a SEQUENCE/SET struct, a CHOICE class or an enum."""

    def __init__(self, module, cname, t, asn_name):
        self.module = module
        self.cname = cname
        self.t = t
        self.asn_name = asn_name
        self.boxed = set()   # component names held in asn::Box


class Generator:
    def __init__(self, modules, config):
        self.modules = modules            # name -> Module
        self.config = config
        self.alias = {}                   # import source name -> module name
        for m in modules.values():
            self.alias[m.name] = m.name
        for k, v in config.get('aliases', {}).items():
            self.alias[k] = v
        self.classes = {m: [] for m in modules}     # module -> [Named]
        self.class_of = {}                # id(Type) -> Named
        self.typedefs = {m: [] for m in modules}    # module -> [(name, Type)]
        self.instances = {}               # (module, pname, argkey) -> (module, name)
        self.alphabets = {}

    # --- name resolution

    def lookup(self, mod, ref):
        """Returns (module name, type name, Type) for a reference used in mod."""
        mname, name = ref
        if mname is not None:
            m = self.modules[self.alias.get(mname, mname)]
        elif name in self.modules[mod].types or name in self.modules[mod].params:
            m = self.modules[mod]
        elif name in self.modules[mod].imports:
            src = self.modules[mod].imports[name]
            m = self.modules[self.alias.get(src, src)]
        else:
            raise KeyError('%s: unknown type %s' % (mod, name))
        if name in m.types:
            return m.name, name, m.types[name]
        if name in m.imports:
            return self.lookup(m.name, (None, name))
        raise KeyError('%s: unknown type %s' % (m.name, name))

    def resolve(self, mod, t):
        """Follows references. Returns (module, Type, merged Constraint, open,
        Named or None) of the underlying type."""
        constraint = Constraint()
        chain = []
        is_open = False
        cur_mod = mod
        while True:
            chain.append(t.constraint)
            if t.kind == 'OPEN':
                is_open = True
                if t.inner is None:
                    return cur_mod, t, Constraint(), True, None
                t = t.inner
                continue
            if t.kind != 'REF':
                break
            named = self.class_of.get(id(t))
            if named is not None:
                break
            cur_mod, name, t = self.lookup(cur_mod, t.ref)
        for c in reversed(chain):
            if c is not None:
                constraint = constraint.merge(c)
        named = self.class_of.get(id(t))
        return cur_mod, t, constraint, is_open, named

    # --- collecting classes

    def collect(self):
        for mname, m in self.modules.items():
            for name in m.order:
                t = m.types[name]
                self.expand_params(mname, t)
                self.hoist(mname, type_ident(name), t, name, top=True)

    def expand_params(self, mod, t):
        """Replaces references to parameterized types with their instances."""
        if t.kind == 'REF' and t.args:
            pm, pname, ptype, params = self.lookup_param(mod, t.ref)
            used = self.uses_params(ptype, params)
            argnames = []
            for a in t.args:
                if a.kind != 'REF':
                    raise SyntaxError('only type references as actual parameters are supported')
                argnames.append(a.ref[1])
            if used:
                inst_mod = mod
                inst_name = pname + '_' + '_'.join(n.replace('-', '_') for n in argnames)
            else:
                inst_mod = pm
                inst_name = pname
            key = (inst_mod, inst_name)
            if key not in self.instances:
                body = self.substitute(ptype, dict(zip(params, t.args)), mod, pm)
                self.instances[key] = body
                m = self.modules[inst_mod]
                m.types[inst_name] = body
                self.expand_params(inst_mod, body)
                self.hoist(inst_mod, type_ident(inst_name), body, inst_name, top=True)
            t.ref = (inst_mod, inst_name)
            t.args = []
            return
        for c in t.components:
            self.expand_params(mod, c.type)
        if t.elem is not None:
            self.expand_params(mod, t.elem)
        if t.inner is not None:
            self.expand_params(mod, t.inner)

    def lookup_param(self, mod, ref):
        m = self.modules[mod]
        name = ref[1]
        if name in m.params:
            return mod, name, m.params[name][1], m.params[name][0]
        src = self.alias.get(m.imports.get(name, ''), None)
        if src and name in self.modules[src].params:
            p = self.modules[src].params[name]
            return src, name, p[1], p[0]
        raise KeyError('%s: unknown parameterized type %s' % (mod, name))

    def uses_params(self, t, params):
        if t.kind == 'REF' and t.ref[0] is None and t.ref[1] in params:
            return True
        return any(self.uses_params(c.type, params) for c in t.components) or \
            (t.elem is not None and self.uses_params(t.elem, params)) or \
            (t.inner is not None and self.uses_params(t.inner, params))

    def substitute(self, t, binding, arg_mod, def_mod):
        if t.kind == 'REF' and t.ref[0] is None and t.ref[1] in binding:
            a = binding[t.ref[1]]
            r = Type('REF', ref=(self.modules[arg_mod].name, a.ref[1]))
            r.constraint = t.constraint
            return r
        n = Type(t.kind)
        n.__dict__.update(t.__dict__)
        if t.kind == 'REF' and t.ref[0] is None:
            n.ref = (def_mod, t.ref[1])
        n.components = [Component(c.name, self.substitute(c.type, binding, arg_mod, def_mod), c.optional,
                                  c.default, c.addition, c.group) for c in t.components]
        if t.elem is not None:
            n.elem = self.substitute(t.elem, binding, arg_mod, def_mod)
        if t.inner is not None:
            n.inner = self.substitute(t.inner, binding, arg_mod, def_mod)
        return n

    def hoist(self, mod, cname, t, asn_name, top=False):
        """Registers classes for t and its inline constructed types."""
        if t.kind in ('SEQUENCE', 'SET', 'CHOICE', 'ENUMERATED'):
            named = Named(mod, cname, t, asn_name)
            self.classes[mod].append(named)
            self.class_of[id(t)] = named
            for c in t.components:
                self.hoist(mod, cname + '_' + ident(c.name).rstrip('_'), c.type, c.name)
        elif t.kind in ('SEQUENCE OF', 'SET OF'):
            if top:
                self.typedefs[mod].append((cname, t))
            self.hoist(mod, cname if not top else cname + '_element', t.elem, asn_name)
        elif t.kind == 'OPEN' and t.inner is not None:
            if top:
                self.typedefs[mod].append((cname, t))
            self.hoist(mod, cname, t.inner, asn_name)
        elif top:
            self.typedefs[mod].append((cname, t))

    # --- C++ type names

    def qual(self, mod, named):
        if named.module == mod:
            return named.cname
        return '%s::%s' % (self.modules[named.module].ns, named.cname)

    def cpp_type(self, mod, t):
        named = self.class_of.get(id(t))
        if named is not None:
            return self.qual(mod, named)
        k = t.kind
        if k == 'REF':
            m2, name, target = self.lookup(mod, t.ref)
            cname = type_ident(name)
            return cname if m2 == mod else '%s::%s' % (self.modules[m2].ns, cname)
        if k == 'BOOLEAN':
            return 'bool'
        if k == 'NULL':
            return 'asn::Null'
        if k == 'INTEGER':
            return 'int64_t'
        if k == 'OCTET STRING':
            return 'asn::Bytes'
        if k == 'BIT STRING':
            return 'asn::BitString'
        if k == 'OBJECT IDENTIFIER':
            return 'asn::ObjectId'
        if k == 'STRING':
            return 'std::u16string' if t.strtype == 'BMPString' else 'std::string'
        if k in ('SEQUENCE OF', 'SET OF'):
            return 'std::vector<%s>' % self.cpp_type(mod, t.elem)
        if k == 'OPEN':
            if t.inner is None:
                return 'asn::Bytes'
            return self.cpp_type(mod, t.inner)
        raise ValueError('no C++ type for %s' % k)

    # --- constraints as C++

    def int_c(self, c):
        has_lb = c.has_value and c.lb is not None
        has_ub = c.has_value and c.ub is not None
        return 'asn::IntC{%s, %s, %s, %s, %s}' % (
            c.lb if has_lb else 0, c.ub if has_ub else 0, b(has_lb), b(has_ub), b(c.has_value and c.ext))

    def size_c(self, c):
        s = c.size if c is not None else None
        if s is None or not s.has_value:
            return 'asn::SizeC{}'
        lb = s.lb if s.lb is not None else 0
        ub = 'asn::kNoUpper' if s.ub is None else str(s.ub)
        return 'asn::SizeC{%d, %s, %s}' % (lb, ub, b(s.ext))

    def charset(self, strtype, c, out):
        base = {'IA5String': 'asn::kIA5String', 'NumericString': 'asn::kNumericString',
                'PrintableString': 'asn::kPrintableString', 'VisibleString': 'asn::kVisibleString',
                'ISO646String': 'asn::kVisibleString', 'BMPString': 'asn::kBMPString'}.get(strtype)
        if base is None:
            raise ValueError('no alphabet for %s' % strtype)
        if c is None or c.alphabet is None or (c.ext and c.alphabet is not None):
            return base
        chars = sorted(c.alphabet)
        key = ''.join(chars)
        if key not in self.alphabets:
            idx = len(self.alphabets)
            n = len(chars)
            bits = max(1, (n - 1).bit_length())
            aligned = 1
            while aligned < bits:
                aligned *= 2
            mx = ord(chars[-1])
            reindex = mx > (1 << aligned) - 1
            self.alphabets[key] = ('kAlphabet%d' % idx, n, mx, aligned, reindex)
        name, n, mx, aligned, reindex = self.alphabets[key]
        out.add(key)
        return name

    # --- encode / decode / dump of a use of type t held in expression x

    def enc(self, mod, t, x, depth, alph):
        m2, rt, c, is_open, named = self.resolve(mod, t)
        if is_open:
            inner = self.enc_plain(m2 if named is None else mod, t, rt, c, named, 'v%d' % depth, depth + 1, alph)
            return 'e.open([&](asn::Encoder& e) { const auto& v%d = %s; %s });' % (depth, x, inner)
        return self.enc_plain(mod, t, rt, c, named, x, depth, alph)

    def enc_plain(self, mod, t, rt, c, named, x, depth, alph):
        if named is not None:
            return 'per_encode(e, %s);' % x
        k = rt.kind
        if k == 'BOOLEAN':
            return 'e.boolean(%s);' % x
        if k == 'NULL':
            return ''
        if k == 'INTEGER':
            return 'e.integer(%s, %s);' % (x, self.int_c(c))
        if k == 'OCTET STRING':
            return 'e.octet_string(%s, %s);' % (x, self.size_c(c))
        if k == 'BIT STRING':
            return 'e.bit_string(%s, %s);' % (x, self.size_c(c))
        if k == 'OBJECT IDENTIFIER':
            return 'e.object_id(%s);' % x
        if k == 'STRING':
            if rt.strtype in ('GeneralString', 'UTF8String', 'GraphicString', 'TeletexString', 'T61String',
                              'VideotexString'):
                return 'e.general_string(%s, %s);' % (x, self.size_c(c))
            cs = self.charset(rt.strtype, c, alph)
            fn = 'bmp_string' if rt.strtype == 'BMPString' else 'string'
            return 'e.%s(%s, %s, %s);' % (fn, x, self.size_c(c), cs)
        if k in ('SEQUENCE OF', 'SET OF'):
            i = 'i%d' % depth
            body = self.enc(mod, rt.elem, '%s[%s]' % (x, i), depth + 1, alph)
            return 'e.seq_of(%s.size(), %s, [&](size_t %s) { %s });' % (x, self.size_c(c), i, body)
        if k == 'OPEN':
            return 'e.open_bytes(%s);' % x
        raise ValueError('cannot encode %s' % k)

    def dec(self, mod, t, x, depth, alph):
        m2, rt, c, is_open, named = self.resolve(mod, t)
        if is_open:
            inner = self.dec_plain(mod, t, rt, c, named, x, depth + 1, alph)
            return 'd.open([&](asn::Decoder& d) { %s });' % inner
        return self.dec_plain(mod, t, rt, c, named, x, depth, alph)

    def dec_plain(self, mod, t, rt, c, named, x, depth, alph):
        if named is not None:
            return 'per_decode(d, %s);' % x
        k = rt.kind
        if k == 'BOOLEAN':
            return '%s = d.boolean();' % x
        if k == 'NULL':
            return ''
        if k == 'INTEGER':
            return '%s = d.integer(%s);' % (x, self.int_c(c))
        if k == 'OCTET STRING':
            return 'd.octet_string(%s, %s);' % (x, self.size_c(c))
        if k == 'BIT STRING':
            return 'd.bit_string(%s, %s);' % (x, self.size_c(c))
        if k == 'OBJECT IDENTIFIER':
            return 'd.object_id(%s);' % x
        if k == 'STRING':
            if rt.strtype in ('GeneralString', 'UTF8String', 'GraphicString', 'TeletexString', 'T61String',
                              'VideotexString'):
                return 'd.general_string(%s, %s);' % (x, self.size_c(c))
            cs = self.charset(rt.strtype, c, alph)
            fn = 'bmp_string' if rt.strtype == 'BMPString' else 'string'
            return 'd.%s(%s, %s, %s);' % (fn, x, self.size_c(c), cs)
        if k in ('SEQUENCE OF', 'SET OF'):
            el = 'el%d' % depth
            body = self.dec(mod, rt.elem, el, depth + 1, alph)
            return 'd.seq_of(%s, %s, [&](auto&& %s) { %s });' % (x, self.size_c(c), el, body)
        if k == 'OPEN':
            return '%s = d.open_bytes();' % x
        raise ValueError('cannot decode %s' % k)

    # --- storage kinds

    def choice_storage(self, mod, t):
        m2, rt, c, is_open, named = self.resolve(mod, t)
        if named is None and not is_open:
            if rt.kind == 'INTEGER':
                return 'asn::kIntOps'
            if rt.kind == 'BOOLEAN':
                return 'asn::kBoolOps'
            if rt.kind == 'NULL':
                return 'asn::kNullOps'
        if named is None and is_open and rt.kind in ('INTEGER', 'BOOLEAN', 'NULL'):
            return {'INTEGER': 'asn::kIntOps', 'BOOLEAN': 'asn::kBoolOps', 'NULL': 'asn::kNullOps'}[rt.kind]
        return 'asn::kHeapOps<%s>' % self.cpp_type(mod, t)

    def struct_dep(self, mod, t):
        """The struct class a member of type t needs complete, or None."""
        m2, rt, c, is_open, named = self.resolve(mod, t)
        if named is not None and named.t.kind in ('SEQUENCE', 'SET'):
            return named
        return None

    def default_expr(self, mod, comp):
        m2, rt, c, is_open, named = self.resolve(mod, comp.type)
        v = comp.default
        if named is not None and named.t.kind == 'ENUMERATED':
            return '%s::%s' % (self.qual(mod, named), ident(v))
        if rt.kind == 'INTEGER':
            return str(int(v))
        if rt.kind == 'BOOLEAN':
            return 'true' if v == 'TRUE' else 'false'
        raise ValueError('unsupported DEFAULT for %s' % comp.name)

    # --- emission

    def run(self, out_dir):
        self.collect()
        for mname, m in self.modules.items():
            self.emit_module(mname, m, out_dir)

    def order_structs(self, mod):
        structs = [n for n in self.classes[mod] if n.t.kind in ('SEQUENCE', 'SET')]
        done = []
        state = {}

        def visit(n):
            state[id(n)] = 1
            for comp in n.t.components:
                dep = self.struct_dep(mod, comp.type)
                if dep is None or dep.module != mod:
                    continue
                s = state.get(id(dep), 0)
                if s == 1:
                    if not (comp.optional or comp.addition):
                        raise ValueError('%s: type cycle through a mandatory component %s' % (n.cname, comp.name))
                    n.boxed.add(comp.name)
                elif s == 0:
                    visit(dep)
            state[id(n)] = 2
            done.append(n)

        for n in structs:
            if state.get(id(n), 0) == 0:
                visit(n)
        return done

    def member_type(self, mod, named, comp):
        ct = self.cpp_type(mod, comp.type)
        if comp.name in named.boxed:
            return 'asn::Box<%s>' % ct
        if comp.default is not None:
            return ct
        if comp.optional or comp.addition:
            return 'std::optional<%s>' % ct
        return ct

    def emit_module(self, mod, m, out_dir):
        ns = m.ns
        base = m.file
        classes = self.classes[mod]
        hdr = []
        w = hdr.append
        w('// Generated by tools/asn1gen/asn1gen.py from the ASN.1 module %s. Do not edit:' % m.name)
        w('// regenerate with tools/asn1gen/regenerate.sh.')
        w('#pragma once')
        w('')
        w('#include <cstdint>')
        w('#include <optional>')
        w('#include <string>')
        w('#include <vector>')
        w('')
        w('#include "h323/asn/per.h"')
        for dep in self.config['modules'][mod].get('depends', []):
            w('#include "%s/%s.h"' % (self.config['include_dir'], self.modules[dep].file))
        w('')
        w('namespace %s {' % ns)
        w('')
        # forward declarations
        for n in classes:
            if n.t.kind == 'ENUMERATED':
                continue
            w('%s %s;' % ('class' if n.t.kind == 'CHOICE' else 'struct', n.cname))
        w('')
        # enums
        for n in classes:
            if n.t.kind != 'ENUMERATED':
                continue
            items = ', '.join('%s = %d' % (ident(a), v) for a, v in n.t.items + n.t.ext_items)
            w('enum class %s : int32_t { %s };' % (n.cname, items))
        w('')
        # typedefs, in dependency order
        for name, t in self.order_typedefs(mod):
            w('using %s = %s;' % (name, self.cpp_type(mod, t if t.kind != 'OPEN' else t)))
        w('')
        # choices
        for n in classes:
            if n.t.kind == 'CHOICE':
                self.emit_choice_decl(mod, n, w)
        # structs
        for n in self.order_structs(mod):
            self.emit_struct_decl(mod, n, w)
        # functions
        w('')
        for n in classes:
            arg = n.cname if n.t.kind == 'ENUMERATED' else 'const %s&' % n.cname
            w('void per_encode(asn::Encoder& e, %s v);' % arg)
            w('void per_decode(asn::Decoder& d, %s& v);' % n.cname)
            w('void dump(asn::Dumper& d, %s v);' % arg)
        w('')
        w('}  // namespace %s' % ns)
        write_if_changed(os.path.join(out_dir, base + '.h'), '\n'.join(hdr) + '\n')

        parts = self.config['modules'][mod].get('parts', 1)
        chunks = [classes[i::parts] for i in range(parts)]
        for pi, chunk in enumerate(chunks):
            body = []
            alph = set()
            for n in chunk:
                if n.t.kind == 'CHOICE':
                    self.emit_choice_def(mod, n, body, alph)
                elif n.t.kind == 'ENUMERATED':
                    self.emit_enum_def(mod, n, body)
                else:
                    self.emit_struct_def(mod, n, body, alph)
            src = []
            src.append('// Generated by tools/asn1gen/asn1gen.py from the ASN.1 module %s. Do not edit:' % m.name)
            src.append('// regenerate with tools/asn1gen/regenerate.sh.')
            src.append('#include "%s/%s.h"' % (self.config['include_dir'], base))
            src.append('')
            src.append('namespace %s {' % ns)
            src.append('')
            src.append('using asn::dump;')
            src.append('')
            src.append('namespace {')
            for key in sorted(alph, key=lambda k: self.alphabets[k][0]):
                name, n, mx, aligned, reindex = self.alphabets[key]
                lit = ''.join(ch if ch not in '\\"' else '\\' + ch for ch in key)
                src.append('[[maybe_unused]] constexpr char16_t %sChars[] = u"%s";' % (name, lit))
                src.append('[[maybe_unused]] constexpr asn::CharSet %s{%sChars, %d, %d, %d, %s};' % (
                    name, name, n, mx, aligned, b(reindex)))
            src.append('}  // namespace')
            src.append('')
            src.extend(body)
            src.append('}  // namespace %s' % ns)
            write_if_changed(os.path.join(out_dir, '%s_%d.cpp' % (base, pi + 1)), '\n'.join(src) + '\n')

    def order_typedefs(self, mod):
        tds = self.typedefs[mod]
        names = {name for name, _ in tds}
        out, seen = [], set()

        def deps(t):
            r = []
            if t.kind == 'REF':
                m2, name, _ = self.lookup(mod, t.ref)
                if m2 == mod and type_ident(name) in names:
                    r.append(type_ident(name))
            for sub in (t.elem, t.inner):
                if sub is not None and self.class_of.get(id(sub)) is None:
                    r.extend(deps(sub))
            return r

        byname = dict(tds)

        def visit(name):
            if name in seen:
                return
            seen.add(name)
            for d in deps(byname[name]):
                visit(d)
            out.append((name, byname[name]))

        for name, _ in tds:
            visit(name)
        return out

    def emit_choice_decl(self, mod, n, w):
        alts = n.t.components
        w('class %s : public asn::Choice<%s> {' % (n.cname, n.cname))
        w(' public:')
        tags = ', '.join('%s = %d' % (ident(a.name), i) for i, a in enumerate(alts))
        w('  enum class Tag : uint16_t { %s%sunknown_extension_ = %d, unset_ = asn::kUnset };' % (
            tags, ', ' if tags else '', len(alts)))
        w('  static const asn::ChoiceInfo kInfo;')
        w('  Tag tag() const { return Tag(index()); }')
        for i, a in enumerate(alts):
            ct = self.cpp_type(mod, a.type)
            nm = a.name.replace('-', '_')
            acc = ident(a.name)
            if acc in CHOICE_RESERVED:
                acc += '_'
            w('  bool is_%s() const { return index() == %d; }' % (nm, i))
            w('  const %s& %s() const { return get<%s>(%d); }' % (ct, acc, ct, i))
            w('  %s& %s() { return get<%s>(%d); }' % (ct, acc, ct, i))
            w('  %s& set_%s();' % (ct, nm))
            w('  %s& set_%s(%s v);' % (ct, nm, ct))
        w('};')
        w('')

    def emit_struct_decl(self, mod, n, w):
        w('struct %s {' % n.cname)
        for comp in n.t.components:
            mt = self.member_type(mod, n, comp)
            init = ''
            if comp.default is not None:
                init = ' = %s' % self.default_expr(mod, comp)
            else:
                m2, rt, c, is_open, named = self.resolve(mod, comp.type)
                if not (comp.optional or comp.addition) and named is None and rt.kind in ('INTEGER', 'BOOLEAN'):
                    init = ' = 0' if rt.kind == 'INTEGER' else ' = false'
                elif not (comp.optional or comp.addition) and named is not None and named.t.kind == 'ENUMERATED':
                    first = (named.t.items + named.t.ext_items)[0][0]
                    init = ' = %s::%s' % (self.qual(mod, named), ident(first))
            w('  %s %s%s;' % (mt, ident(comp.name), init))
        if n.t.extensible:
            w('  asn::Extensions ext_;  // extension additions this schema does not know')
        w('  bool operator==(const %s&) const = default;' % n.cname)
        w('};')
        w('')

    def emit_enum_def(self, mod, n, out):
        w = out.append
        t = n.t
        root = sorted(t.items, key=lambda it: it[1])
        ext = t.ext_items
        w('void per_encode(asn::Encoder& e, %s v) {' % n.cname)
        w('  switch (v) {')
        for i, (a, val) in enumerate(root):
            w('    case %s::%s: e.enumerated(%d, %d, %s, false); return;' % (n.cname, ident(a), i, len(root), b(t.extensible)))
        for i, (a, val) in enumerate(ext):
            w('    case %s::%s: e.enumerated(%d, %d, true, true); return;' % (n.cname, ident(a), i, len(root)))
        w('  }')
        if t.extensible:
            w('  if (int32_t(v) >= asn::kEnumExtBase) {')
            w('    e.enumerated(uint32_t(int32_t(v) - asn::kEnumExtBase), %d, true, true);' % len(root))
            w('    return;')
            w('  }')
        w('  throw asn::EncodeError("%s: value " + std::to_string(int32_t(v)) + " is not an enumeration");' % n.asn_name)
        w('}')
        w('')
        w('void per_decode(asn::Decoder& d, %s& v) {' % n.cname)
        w('  bool ext = false;')
        w('  uint32_t i = d.enumerated(%d, %s, ext);' % (len(root), b(t.extensible)))
        w('  if (!ext) {')
        w('    static constexpr %s kRoot[] = {%s};' % (n.cname, ', '.join('%s::%s' % (n.cname, ident(a)) for a, _ in root)))
        w('    v = kRoot[i];')
        w('    return;')
        w('  }')
        if ext:
            w('  static constexpr %s kExt[] = {%s};' % (n.cname, ', '.join('%s::%s' % (n.cname, ident(a)) for a, _ in ext)))
            w('  v = i < %d ? kExt[i] : %s(asn::kEnumExtBase + int32_t(i));' % (len(ext), n.cname))
        else:
            w('  v = %s(asn::kEnumExtBase + int32_t(i));' % n.cname)
        w('}')
        w('')
        w('void dump(asn::Dumper& d, %s v) {' % n.cname)
        w('  switch (v) {')
        for a, val in t.items + t.ext_items:
            w('    case %s::%s: d.text("%s"); return;' % (n.cname, ident(a), a))
        w('  }')
        w('  d.text("unknown enumeration " + std::to_string(int32_t(v)));')
        w('}')
        w('')

    def emit_choice_def(self, mod, n, out, alph):
        w = out.append
        t = n.t
        alts = t.components
        root = [a for a in alts if not a.addition]
        exts = [a for a in alts if a.addition]
        if t.components and any(a.type.tag for a in alts):
            # canonical order of tagged alternatives: by tag number
            root = sorted(root, key=lambda a: (a.type.tag or ('CONTEXT', 0))[1])
        idx = {id(a): i for i, a in enumerate(alts)}
        opsname = 'k%sAlts' % n.cname
        ops = ', '.join('&%s' % self.choice_storage(mod, a.type) for a in alts)
        w('namespace {')
        w('constexpr const asn::AltOps* %s[] = {%s%s&asn::kHeapOps<asn::UnknownAlternative>};' % (
            opsname, ops, ', ' if ops else ''))
        w('}  // namespace')
        w('const asn::ChoiceInfo %s::kInfo{"%s", %s, %d};' % (n.cname, n.asn_name, opsname, len(alts)))
        w('')
        for i, a in enumerate(alts):
            ct = self.cpp_type(mod, a.type)
            nm = a.name.replace('-', '_')
            w('%s& %s::set_%s() { return emplace<%s>(%d); }' % (ct, n.cname, nm, ct, i))
            w('%s& %s::set_%s(%s v) { return emplace<%s>(%d) = std::move(v); }' % (ct, n.cname, nm, ct, ct, i))
        w('')
        acc = lambda a: ident(a.name) + ('_' if ident(a.name) in CHOICE_RESERVED else '')
        # encode
        w('void per_encode(asn::Encoder& e, const %s& v) {' % n.cname)
        w('  switch (v.index()) {')
        for ri, a in enumerate(root):
            w('    case %d:' % idx[id(a)])
            w('      e.choice_index(%d, %d, %s);' % (ri, len(root), b(t.extensible)))
            body = self.enc(mod, a.type, 'v.%s()' % acc(a), 0, alph)
            if body:
                w('      ' + body)
            w('      return;')
        for xi, a in enumerate(exts):
            w('    case %d:' % idx[id(a)])
            w('      e.choice_ext_index(%d);' % xi)
            body = self.enc(mod, a.type, 'v.%s()' % acc(a), 0, alph)
            w('      e.open([&](asn::Encoder& e) { %s });' % body)
            w('      return;')
        if t.extensible:
            w('    case %d:' % len(alts))
            w('      e.choice_ext_index(v.unknown_extension().index);')
            w('      e.open_bytes(v.unknown_extension().encoding);')
            w('      return;')
        w('  }')
        w('  throw asn::EncodeError("%s: no alternative set");' % n.asn_name)
        w('}')
        w('')
        # decode
        w('void per_decode(asn::Decoder& d, %s& v) {' % n.cname)
        w('  asn::Decoder::Nest nest(d);')
        w('  bool ext = false;')
        w('  uint32_t i = d.choice_index(%d, %s, ext);' % (len(root), b(t.extensible)))
        if t.extensible:
            w('  if (ext) {')
            w('    switch (i) {')
            for xi, a in enumerate(exts):
                ct = self.cpp_type(mod, a.type)
                nm = a.name.replace('-', '_')
                body = self.dec(mod, a.type, 'x', 0, alph)
                w('      case %d: {' % xi)
                w('        auto& x = v.set_%s();' % nm)
                w('        d.open([&](asn::Decoder& d) { (void)x; %s });' % body)
                w('        return;')
                w('      }')
            w('      default: {')
            w('        auto& u = v.set_unknown_extension();')
            w('        u.index = i;')
            w('        u.encoding = d.open_bytes();')
            w('        return;')
            w('      }')
            w('    }')
            w('  }')
        w('  switch (i) {')
        for ri, a in enumerate(root):
            nm = a.name.replace('-', '_')
            body = self.dec(mod, a.type, 'x', 0, alph)
            w('    case %d: {' % ri)
            w('      [[maybe_unused]] auto& x = v.set_%s();' % nm)
            if body:
                w('      ' + body)
            w('      return;')
            w('    }')
        w('  }')
        w('}')
        w('')
        # dump
        w('void dump(asn::Dumper& d, const %s& v) {' % n.cname)
        w('  switch (v.index()) {')
        for i, a in enumerate(alts):
            w('    case %d:' % i)
            w('      d.alternative("%s");' % a.name)
            w('      dump(d, v.%s());' % acc(a))
            w('      return;')
        w('    case %d:' % len(alts))
        w('      dump(d, v.unknown_extension());')
        w('      return;')
        w('  }')
        w('  d.text("<unset>");')
        w('}')
        w('')

    def emit_struct_def(self, mod, n, out, alph):
        w = out.append
        t = n.t
        comps = t.components
        root = [c for c in comps if not c.addition]
        adds = []   # list of lists of components (a group or a single addition)
        groups = {}
        for c in comps:
            if not c.addition:
                continue
            if c.group is None:
                adds.append([c])
            elif c.group in groups:
                groups[c.group].append(c)
            else:
                groups[c.group] = [c]
                adds.append(groups[c.group])
        opt = [c for c in root if c.optional or c.default is not None]

        def present(c):
            if c.default is not None:
                return 'v.%s != %s' % (ident(c.name), self.default_expr(mod, c))
            return 'v.%s.has_value()' % ident(c.name)

        def enc_comp(c, ind):
            x = 'v.%s' % ident(c.name)
            if c.optional or (c.addition and c.default is None):
                x = '(*%s)' % x
            return self.enc(mod, c.type, x, 0, alph)

        def dec_comp(c):
            x = 'v.%s' % ident(c.name)
            pre = ''
            if c.optional or (c.addition and c.default is None):
                pre = '%s.emplace(); ' % x
                x = '(*%s)' % x
            return pre + self.dec(mod, c.type, x, 0, alph)

        # encode
        w('void per_encode(asn::Encoder& e, const %s& v) {' % n.cname)
        if t.extensible:
            if adds:
                w('  const bool x[%d] = {%s};' % (len(adds), ', '.join(
                    ' || '.join(present(c) for c in grp) for grp in adds)))
                w('  const bool has_ext = asn::any_present(x, %d, v.ext_);' % len(adds))
            else:
                w('  const bool has_ext = asn::any_present(nullptr, 0, v.ext_);')
            w('  e.bit(has_ext);')
        for c in opt:
            w('  e.bit(%s);' % present(c))
        for c in root:
            body = enc_comp(c, '  ')
            if not body:
                continue
            if c.optional or c.default is not None:
                w('  if (%s) %s' % (present(c), '{ ' + body + ' }'))
            else:
                w('  ' + body)
        if t.extensible:
            w('  if (has_ext) {')
            if adds:
                w('    asn::write_extensions(e, x, %d, v.ext_, [&](uint32_t i, asn::Encoder& e) {' % len(adds))
                w('      switch (i) {')
                for ai, grp in enumerate(adds):
                    w('        case %d:' % ai)
                    if grp[0].group is None:
                        body = enc_comp(grp[0], '')
                        if body:
                            w('          ' + body)
                    else:
                        for c in grp:
                            if c.optional or c.default is not None:
                                w('          e.bit(%s);' % present(c))
                        for c in grp:
                            body = enc_comp(c, '')
                            if c.optional or c.default is not None:
                                if body:
                                    w('          if (%s) { %s }' % (present(c), body))
                            else:
                                w('          if (!v.%s) throw asn::EncodeError("%s: %s missing from its addition group");' % (
                                    ident(c.name), n.asn_name, c.name))
                                if body:
                                    w('          ' + body)
                    w('          break;')
                w('      }')
                w('    });')
            else:
                w('    asn::write_extensions(e, nullptr, 0, v.ext_, [](uint32_t, asn::Encoder&) {});')
            w('  }')
        w('}')
        w('')
        # decode
        w('void per_decode(asn::Decoder& d, %s& v) {' % n.cname)
        w('  asn::Decoder::Nest nest(d);')
        if t.extensible:
            w('  const bool has_ext = d.bit();')
        if opt:
            w('  bool o[%d];' % len(opt))
            w('  for (bool& b : o) b = d.bit();')
        oi = {id(c): i for i, c in enumerate(opt)}
        for c in root:
            body = dec_comp(c)
            if c.optional or c.default is not None:
                if c.default is not None:
                    w('  if (o[%d]) { %s } else { v.%s = %s; }' % (oi[id(c)], body, ident(c.name), self.default_expr(mod, c)))
                elif body:
                    w('  if (o[%d]) { %s }' % (oi[id(c)], body))
            elif body:
                w('  ' + body)
        if t.extensible:
            w('  if (has_ext) {')
            if adds:
                w('    asn::read_extensions(d, %d, v.ext_, [&](uint32_t i, asn::Decoder& d) {' % len(adds))
                w('      switch (i) {')
                for ai, grp in enumerate(adds):
                    w('        case %d: {' % ai)
                    if grp[0].group is None:
                        c = grp[0]
                        body = dec_comp(c)
                        if c.default is not None:
                            w('          %s' % body)
                        else:
                            w('          %s' % (body if body else 'v.%s.emplace();' % ident(c.name)))
                    else:
                        gopt = [c for c in grp if c.optional or c.default is not None]
                        if gopt:
                            w('          bool g[%d];' % len(gopt))
                            w('          for (bool& b : g) b = d.bit();')
                        gi = {id(c): i for i, c in enumerate(gopt)}
                        for c in grp:
                            body = dec_comp(c)
                            if not body:
                                body = 'v.%s.emplace();' % ident(c.name)
                            if id(c) in gi:
                                w('          if (g[%d]) { %s }' % (gi[id(c)], body))
                            else:
                                w('          %s' % body)
                    w('          break;')
                    w('        }')
                w('      }')
                w('    });')
            else:
                w('    asn::read_extensions(d, 0, v.ext_, [](uint32_t, asn::Decoder&) {});')
            w('  }')
        w('}')
        w('')
        # dump
        w('void dump(asn::Dumper& d, const %s& v) {' % n.cname)
        w('  d.begin_struct();')
        for c in comps:
            x = 'v.%s' % ident(c.name)
            if c.default is None and (c.optional or c.addition):
                w('  if (%s) {' % x)
                w('    d.key("%s");' % c.name)
                w('    dump(d, *%s);' % x)
                w('  }')
            else:
                w('  d.key("%s");' % c.name)
                w('  dump(d, %s);' % x)
        if t.extensible:
            w('  asn::dump_extensions(d, v.ext_);')
        w('  d.end_struct();')
        w('}')
        w('')


def b(v):
    return 'true' if v else 'false'


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                return
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--config', required=True)
    ap.add_argument('--out', required=True)
    ap.add_argument('--asn-dir', help='folder of the module files named in the config')
    args = ap.parse_args()
    with open(args.config) as f:
        config = json.load(f)
    asn_dir = args.asn_dir or os.path.dirname(os.path.abspath(args.config))
    modules = {}
    for mname, mc in config['modules'].items():
        with open(os.path.join(asn_dir, mc['source']), encoding='latin-1') as f:
            toks = tokenize(f.read())
        m = Parser(toks, mc['source']).parse_module()
        if m.name != mname:
            sys.exit('%s holds module %s, not %s' % (mc['source'], m.name, mname))
        m.ns = mc['namespace']
        m.file = mc['file']
        modules[mname] = m
    os.makedirs(args.out, exist_ok=True)
    Generator(modules, config).run(args.out)


if __name__ == '__main__':
    main()
